// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/NativePreview.h"

#include "media/detail/PicturePresenter.h"

#ifdef TESSALINE_HAVE_XCB
#include "media/detail/XcbPresenter.h"
#endif
#ifdef TESSALINE_HAVE_WAYLAND
#include "media/detail/WaylandPresenter.h"
#endif

#include <QGuiApplication>
#include <QWindow>

namespace {

// Buffers in memory that the display server reads pictures from directly, offered to the converter in
// front of the preview's sink. Where no such memory is to be had, the buffers are plain ones and
// the presenter copies.
struct TessalineSharedPool {
    GstBufferPool parent;
    std::shared_ptr<media::PicturePresenter> *presenter;
};
struct TessalineSharedPoolClass {
    GstBufferPoolClass parent_class;
};

G_DEFINE_TYPE(TessalineSharedPool, tessaline_shared_pool, GST_TYPE_BUFFER_POOL)

struct SharedBlock {
    std::shared_ptr<media::PicturePresenter> presenter;
    std::uint8_t *data;
};

GstFlowReturn SharedPoolAlloc(GstBufferPool *pool, GstBuffer **buffer, GstBufferPoolAcquireParams *)
{
    auto *self = reinterpret_cast<TessalineSharedPool *>(pool);
    GstStructure *config = gst_buffer_pool_get_config(pool);
    guint size = 0;
    gst_buffer_pool_config_get_params(config, nullptr, &size, nullptr, nullptr);
    gst_structure_free(config);
    std::uint8_t *data = size ? (*self->presenter)->AllocateShared(size) : nullptr;
    if (!data) {
        *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        return *buffer ? GST_FLOW_OK : GST_FLOW_ERROR;
    }
    // The block goes back to the presenter when the framework frees the buffer, on whichever
    // thread that is; the presenter lives until its last block is back.
    auto *block = new SharedBlock{*self->presenter, data};
    GstMemory *mem = gst_memory_new_wrapped(GstMemoryFlags(0), data, size, 0, size, block, [](gpointer p) {
        auto *b = static_cast<SharedBlock *>(p);
        b->presenter->FreeShared(b->data);
        delete b;
    });
    *buffer = gst_buffer_new();
    gst_buffer_append_memory(*buffer, mem);
    return GST_FLOW_OK;
}

void SharedPoolFinalize(GObject *object)
{
    delete reinterpret_cast<TessalineSharedPool *>(object)->presenter;
    G_OBJECT_CLASS(tessaline_shared_pool_parent_class)->finalize(object);
}

void tessaline_shared_pool_class_init(TessalineSharedPoolClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = SharedPoolFinalize;
    GST_BUFFER_POOL_CLASS(klass)->alloc_buffer = SharedPoolAlloc;
}

void tessaline_shared_pool_init(TessalineSharedPool *self)
{
    self->presenter = new std::shared_ptr<media::PicturePresenter>();
}

// The converter asks how to allocate the sink's pictures: in shared blocks, with enough of them
// that one can be kept for an expose while the next are written.
GstPadProbeReturn OfferSharedPool(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    const auto &presenter = *static_cast<std::shared_ptr<media::PicturePresenter> *>(data);
    GstCaps *caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo vi;
    if (!caps || !gst_video_info_from_caps(&vi, caps))
        return GST_PAD_PROBE_OK;
    auto *pool = static_cast<TessalineSharedPool *>(g_object_new(tessaline_shared_pool_get_type(), nullptr));
    *pool->presenter = presenter;
    const guint size = guint(GST_VIDEO_INFO_SIZE(&vi));
    // The kept one, those the server may still read (a round trip every few pictures) and the one
    // being written; more are made when those are out.
    constexpr guint kBuffers = 5;
    GstStructure *config = gst_buffer_pool_get_config(GST_BUFFER_POOL(pool));
    gst_buffer_pool_config_set_params(config, caps, size, kBuffers, 0);
    const bool configured = gst_buffer_pool_set_config(GST_BUFFER_POOL(pool), config);
    if (configured)
        gst_query_add_allocation_pool(query, GST_BUFFER_POOL(pool), size, kBuffers, 0);
    gst_object_unref(pool);
    return configured ? GST_PAD_PROBE_HANDLED : GST_PAD_PROBE_OK;
}

} // namespace

namespace media {

bool NativePreview::Possible()
{
    if (qEnvironmentVariableIntValue("TESSALINE_PREVIEW_PAINTED") != 0)
        return false;
    const QString platform = QGuiApplication::platformName();
#ifdef TESSALINE_HAVE_XCB
    if (platform == QLatin1String("xcb"))
        return true;
#endif
#ifdef TESSALINE_HAVE_WAYLAND
    if (platform == QLatin1String("wayland"))
        return true;
#endif
    return false;
}

std::shared_ptr<NativePreview> NativePreview::Create(QWindow *window)
{
    if (!window || !Possible())
        return {};
    std::shared_ptr<PicturePresenter> presenter;
#ifdef TESSALINE_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        presenter = XcbPresenter::Create(std::uintptr_t(window->winId()));
#endif
#ifdef TESSALINE_HAVE_WAYLAND
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        presenter = WaylandPresenter::Create(window);
#endif
    if (!presenter)
        return {};
    std::shared_ptr<NativePreview> p(new NativePreview);
    p->presenter_ = std::move(presenter);
    return p;
}

NativePreview::~NativePreview()
{
    Finish();
}

const char *NativePreview::Format() const
{
    return presenter_->Format();
}

void NativePreview::OfferBuffers(GstElement *sink)
{
    PadRef in = PadRef::Take(gst_element_get_static_pad(sink, "sink"));
    // The probe holds the presenter until the pad goes.
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &OfferSharedPool,
                      new std::shared_ptr<PicturePresenter>(presenter_),
                      [](gpointer p) { delete static_cast<std::shared_ptr<PicturePresenter> *>(p); });
}

bool NativePreview::Draw(const GstVideoFrame &frame, const SampleRef &sample)
{
    if (!shown_)
        return presenter_->Drawing();
    // The server has not let go of several pictures (it reads none of ours, or the toolkit does
    // not read its answers): this one is left out rather than hold on to ever more.
    while (!drawn_.empty() && drawn_.size() >= kMostUnsettled && presenter_->Settled(drawn_.front().data))
        drawn_.pop_front();
    if (drawn_.size() >= kMostUnsettled)
        return presenter_->Drawing();
    const auto *data = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    if (!presenter_->Present(data, GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                             GST_VIDEO_FRAME_HEIGHT(&frame)))
        return false;
    // A picture drawn from a shared block is drawn again from there on an expose, and the server
    // reads it a little later: the block stays out of the pool until the next picture has taken
    // its place and the server is done with it.
    drawn_.push_back({data, sample});
    while (drawn_.size() > 1 && presenter_->Settled(drawn_.front().data))
        drawn_.pop_front();
    return true;
}

void NativePreview::Finish()
{
    presenter_->Clear();
    drawn_.clear();
}

void NativePreview::SetWindowSize(QSize px)
{
    presenter_->SetWindowSize(px);
}

void NativePreview::SetShown(bool shown)
{
    shown_ = shown;
    presenter_->SetShown(shown);
}

bool NativePreview::OverWindow() const
{
    return presenter_->OverWindow();
}

void NativePreview::Redraw()
{
    presenter_->Redraw();
}

void NativePreview::Detach()
{
    presenter_->Detach();
}

bool NativePreview::Drawing() const
{
    return presenter_->Drawing();
}

} // namespace media

