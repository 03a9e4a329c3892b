// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/VideoWindow.h"

#include "media/detail/ComponentFilter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#ifdef TESSALINE_HAVE_XCB
#include "media/detail/XcbPresenter.h"
#endif

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

using namespace media;

namespace {

// Where the streaming thread leaves the newest frame for the UI thread.
struct FrameSlot {
    std::mutex mutex;
    QImage frame;
    quint64 seq = 0;
    std::atomic<bool> repaintQueued{false};
    // Pictures drawn into the native window.
    std::atomic<quint64> drawn{0};
    // Whether the native window shows a picture, and whether a run is on (set on the UI thread only).
    std::atomic<bool> holding{false};
    bool running = false;
};

// Whether pictures can be drawn straight into a native window on Qt's platform (X11, through Qt's
// own connection to the display); elsewhere the widget paints them itself.
bool CanDrawNatively()
{
#ifdef TESSALINE_HAVE_XCB
    return QGuiApplication::platformName() == QLatin1String("xcb");
#else
    return false;
#endif
}

#ifdef TESSALINE_HAVE_XCB

// Buffers in memory that the X server reads pictures from directly, offered to the converter in
// front of the native window, so that its pictures reach the window without a copy. Where no such
// memory is to be had, the buffers are plain ones and the presenter copies.
struct TessalineSharedPool {
    GstBufferPool parent;
    std::shared_ptr<XcbPresenter> *presenter;
};
struct TessalineSharedPoolClass {
    GstBufferPoolClass parent_class;
};

G_DEFINE_TYPE(TessalineSharedPool, tessaline_shared_pool, GST_TYPE_BUFFER_POOL)

struct SharedBlock {
    std::shared_ptr<XcbPresenter> presenter;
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
    self->presenter = new std::shared_ptr<XcbPresenter>();
}

#else

// Where there is no native drawing, nothing is ever made of this.
class XcbPresenter {
public:
    const char *Format() const { return nullptr; }
    void SetWindowSize(QSize) {}
    void Present(const std::uint8_t *, int, int, int) {}
    bool Settled(const std::uint8_t *) { return true; }
    void Redraw() {}
    void Clear() {}
};

#endif

// The child window the pictures are drawn into from the streaming thread, placed over the widget's
// area while a run shows pictures (the renderer's windowed mode). Qt paints nothing into it: an
// expose draws the latest picture again, black bars included.
class NativeSurface : public QWidget {
public:
    NativeSurface(QWidget *parent, std::function<void()> expose) : QWidget(parent), expose_(std::move(expose))
    {
        setAttribute(Qt::WA_NativeWindow);
        // Only this window: the panel and the rest of the main window stay Qt's own.
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    QPaintEngine *paintEngine() const override { return nullptr; }

protected:
    void paintEvent(QPaintEvent *) override { expose_(); }

private:
    std::function<void()> expose_;
};

class WindowObject : public FilterObject {
public:
    WindowObject(TVideoWindow *component, std::shared_ptr<FrameSlot> slot, NativeSurface *surface)
        : component_(component), slot_(std::move(slot)), surface_(surface)
    {
    }

    // With a native window (`window` non-zero) the pictures are drawn into it from the streaming
    // thread; without one, or when it cannot be drawn into, they are handed to the widget.
    bool create(guintptr window)
    {
        // Scaled to the widget's size first, then converted to the window's pixels (for the
        // widget, Qt's 32-bit images in native order): at 1080p only a sixth of the pixels are
        // converted, and drawing is a plain copy. The scaler works in planar 4:2:0 (a decoded JPEG
        // already is; for a packed camera format such as YUY2 converting first and scaling the
        // planes halves the cost).
#ifdef TESSALINE_HAVE_XCB
        if (window)
            presenter_ = std::shared_ptr<XcbPresenter>(XcbPresenter::Create(std::uintptr_t(window)));
#endif
        native_ = bool(presenter_);
        const char *pixels = native_ ? presenter_->Format() : kFormat;
        ElementRef sink = MakeElement("appsink");
        ElementRef planar = MakeElement("videoconvert");
        ElementRef planarCaps = MakeElement("capsfilter");
        ElementRef scale = MakeElement("videoscale");
        ElementRef size = MakeElement("capsfilter");
        ElementRef convert = MakeElement("videoconvert");
        ElementRef format = MakeElement("capsfilter");
        if (!planar || !planarCaps || !scale || !size || !convert || !format || !sink)
            return false;
        CapsRef i420 = CapsRef::Take(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
        g_object_set(planarCaps.get(), "caps", i420.get(), nullptr);
        CapsRef rgb = CapsRef::Take(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, pixels, nullptr));
        g_object_set(format.get(), "caps", rgb.get(), nullptr);
        // The preview never holds the stream back: keep one frame, drop the rest, no clock.
        g_object_set(sink.get(), "caps", rgb.get(), "drop", TRUE, "max-buffers", 1u, "sync", FALSE,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
        GstAppSinkCallbacks cb{};
        cb.new_sample = &WindowObject::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cb, this, nullptr);
#ifdef TESSALINE_HAVE_XCB
        if (native_) {
            PadRef in = PadRef::Take(gst_element_get_static_pad(sink.get(), "sink"));
            gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &WindowObject::offerSharedPool, this,
                              nullptr);
        }
#endif
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        std::vector<GstElement *> chain{planar.get(), planarCaps.get(), scale.get(), size.get(), convert.get(),
                                        format.get(), sink.get()};
        bool linked = true;
        for (size_t i = 0; i < chain.size(); ++i) {
            gst_bin_add(GST_BIN(bin_.get()), chain[i]);
            if (i > 0 && linked)
                linked = gst_element_link(chain[i - 1], chain[i]);
        }
        if (!linked) {
            bin_.reset();
            return false;
        }
        sink_ = sink;
        size_ = size;
        PadRef target = PadRef::Take(gst_element_get_static_pad(planar.get(), "sink"));
        // The window letterboxes; the scaler only resizes, whatever aspect the source claims.
        g_object_set(scale.get(), "add-borders", FALSE, nullptr);
        gst_pad_add_probe(target.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &WindowObject::onInputEvent, this,
                          nullptr);
        // A new size is the scaler's business alone. Passed upstream, the request would make the
        // camera renegotiate, and its allocation query would wait forever on a preview queue
        // whose sink is holding a preroll frame.
        gst_pad_add_probe(target.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &WindowObject::keepReconfigureHere,
                          nullptr, nullptr);
        in_ = PadRef::Ref(gst_ghost_pad_new("sink", target.get()));
        gst_element_add_pad(bin_.get(), in_.get());
        return true;
    }

    bool DrawsNatively() const { return native_; }

    // Draws the latest picture again, after the window was uncovered or resized.
    void expose()
    {
        if (presenter_)
            presenter_->Redraw();
    }

    // On the UI thread, before the pipeline runs. The child window is shown once the first picture
    // is there, and until then the widget's black shows.
    void RunStarting() override
    {
        if (!native_)
            return;
        slot_->running = true;
        shown_ = false;
    }

    void RunStopped(GstClockTime) override { hideSurface(); }

    // On the UI thread: the run is over, and with it the native window's picture.
    void hideSurface()
    {
        slot_->running = false;
        slot_->holding = false;
        if (presenter_)
            presenter_->Clear();
        if (surface_)
            surface_->hide();
    }

    // The element is in NULL state by now: no callback runs any more.
    void release()
    {
        if (native_)
            hideSurface();
        if (sink_) {
            GstAppSinkCallbacks none{};
            gst_app_sink_set_callbacks(GST_APP_SINK(sink_.get()), &none, nullptr, nullptr);
        }
        // Before the child window can go: nothing is drawn into it any more. Blocks still out
        // with the framework's buffers hold the presenter until they come back.
        presented_.clear();
        presenter_.reset();
        sink_.reset();
        size_.reset();
        in_.reset();
        bin_.reset();
        component_ = nullptr;
    }

    std::vector<std::shared_ptr<TPin>> EnumPins() override
    {
        return {std::make_shared<PadPin>(QStringLiteral("VMR Input0"), in_)};
    }
    TLinkedComponent *Component() override { return component_; }
    GstPad *InputPad() override { return in_.get(); }
    GstElement *Element() const override { return bin_.get(); }

    // The widget's size in device pixels. Frames then arrive at the largest size that fits it with
    // the source's aspect ratio kept (never above the source's own size), so that painting them is
    // a plain copy; an empty size leaves them at the source's size.
    void setTargetSize(const QSize &px)
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        widget_ = px;
        if (presenter_)
            presenter_->SetWindowSize(px);
        applySize();
    }

private:
    // Called with sizeMutex_ held, from the UI thread (resize) or the streaming thread (new caps,
    // before they reach the scaler, so it negotiates the new size at once).
    void applySize()
    {
        if (!size_)
            return;
        QSize out;
        if (!widget_.isEmpty() && !source_.isEmpty()) {
            out = source_.scaled(widget_, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
            // Painting scales a small frame up by itself; the native window is drawn pixel for
            // pixel, so it gets them at the window's size.
            if (!native_ && (out.width() > source_.width() || out.height() > source_.height()))
                out = source_;
        }
        if (out == applied_)
            return;
        applied_ = out;
        CapsRef caps = CapsRef::Take(gst_caps_new_empty_simple("video/x-raw"));
        if (!out.isEmpty())
            gst_caps_set_simple(caps.get(), "width", G_TYPE_INT, out.width(), "height", G_TYPE_INT, out.height(),
                                nullptr);
        g_object_set(size_.get(), "caps", caps.get(), nullptr);
    }

    static GstPadProbeReturn onInputEvent(GstPad *, GstPadProbeInfo *info, gpointer self)
    {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
            return GST_PAD_PROBE_OK;
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo vi;
        if (caps && gst_video_info_from_caps(&vi, caps)) {
            auto *w = static_cast<WindowObject *>(self);
            std::lock_guard<std::mutex> lock(w->sizeMutex_);
            w->source_ = QSize(GST_VIDEO_INFO_WIDTH(&vi), GST_VIDEO_INFO_HEIGHT(&vi));
            w->applySize();
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn keepReconfigureHere(GstPad *, GstPadProbeInfo *info, gpointer)
    {
        return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                                        : GST_PAD_PROBE_OK;
    }

#ifdef TESSALINE_HAVE_XCB
    // The converter asks how to allocate the window's pictures: in shared blocks, with enough of
    // them that one can be kept for an expose while the next are written.
    static GstPadProbeReturn offerSharedPool(GstPad *, GstPadProbeInfo *info, gpointer self)
    {
        GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
            return GST_PAD_PROBE_OK;
        auto *w = static_cast<WindowObject *>(self);
        GstCaps *caps = nullptr;
        gst_query_parse_allocation(query, &caps, nullptr);
        GstVideoInfo vi;
        if (!caps || !gst_video_info_from_caps(&vi, caps) || !w->presenter_->SharedMemory())
            return GST_PAD_PROBE_OK;
        auto *pool = static_cast<TessalineSharedPool *>(g_object_new(tessaline_shared_pool_get_type(), nullptr));
        *pool->presenter = w->presenter_;
        const guint size = guint(GST_VIDEO_INFO_SIZE(&vi));
        // The kept one, those the server may still read (a round trip every few pictures) and
        // the one being written.
        constexpr guint kBuffers = 5;
        GstStructure *config = gst_buffer_pool_get_config(GST_BUFFER_POOL(pool));
        gst_buffer_pool_config_set_params(config, caps, size, kBuffers, 0);
        const bool configured = gst_buffer_pool_set_config(GST_BUFFER_POOL(pool), config);
        if (configured)
            gst_query_add_allocation_pool(query, GST_BUFFER_POOL(pool), size, kBuffers, 0);
        gst_object_unref(pool);
        return configured ? GST_PAD_PROBE_HANDLED : GST_PAD_PROBE_OK;
    }
#endif

    // QImage::Format_RGB32 is 0xffRRGGBB in native order: B, G, R, x in memory on little-endian.
    static constexpr const char *kFormat = G_BYTE_ORDER == G_LITTLE_ENDIAN ? "BGRx" : "xRGB";

    // A picture from the sink (streaming thread): drawn into the native window there and then, so
    // that the UI thread has no part in it, or copied out for the widget to paint.
    static GstFlowReturn onSample(GstAppSink *sink, gpointer self)
    {
        auto *w = static_cast<WindowObject *>(self);
        SampleRef sample = SampleRef::Take(gst_app_sink_pull_sample(sink));
        if (!sample)
            return GST_FLOW_OK;
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
            return GST_FLOW_OK;
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ))
            return GST_FLOW_OK;
        const auto *data = static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        const int width = GST_VIDEO_INFO_WIDTH(&info);
        const int height = GST_VIDEO_INFO_HEIGHT(&info);
        if (w->native_) {
            w->presenter_->Present(data, stride, width, height);
            gst_video_frame_unmap(&frame);
            // A picture drawn from a shared block is drawn again from there on an expose, and the
            // server reads it a little later: the block stays out of the pool until the next
            // picture has taken its place and the server is done with it.
            w->presented_.push_back({data, std::move(sample)});
            while (w->presented_.size() > 1 && w->presenter_->Settled(w->presented_.front().data))
                w->presented_.pop_front();
            w->drawn();
        } else {
            // Copied out here so that the UI thread never touches framework memory.
            QImage copy = QImage(data, width, height, stride, QImage::Format_RGB32).copy();
            gst_video_frame_unmap(&frame);
            w->handToWidget(std::move(copy));
        }
        return GST_FLOW_OK;
    }

    // A picture is in the native window; the child window is shown with the first.
    void drawn()
    {
        ++slot_->drawn;
        slot_->holding = true;
        if (!shown_.exchange(true) && surface_) {
            NativeSurface *surface = surface_;
            std::shared_ptr<FrameSlot> slot = slot_;
            // Queued to the widget's thread; dropped by Qt if the surface is gone by then, and
            // left alone if the run ended meanwhile.
            QMetaObject::invokeMethod(
                surface,
                [surface, slot] {
                    if (slot->running)
                        surface->show();
                },
                Qt::QueuedConnection);
        }
    }

    void handToWidget(QImage frame)
    {
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            slot_->frame = std::move(frame);
            ++slot_->seq;
        }
        if (!slot_->repaintQueued.exchange(true)) {
            TVideoWindow *widget = component_;
            std::shared_ptr<FrameSlot> slot = slot_;
            // Queued to the widget's thread; dropped by Qt if the widget is gone by then.
            QMetaObject::invokeMethod(
                widget,
                [widget, slot] {
                    slot->repaintQueued = false;
                    widget->update();
                },
                Qt::QueuedConnection);
        }
    }

    TVideoWindow *component_;
    std::shared_ptr<FrameSlot> slot_;
    NativeSurface *surface_;
    bool native_ = false;
    std::shared_ptr<XcbPresenter> presenter_;
    // Pictures presented from shared blocks the server may still read, the kept one last.
    struct Presented {
        const uchar *data;
        SampleRef sample;
    };
    std::deque<Presented> presented_; // streaming thread, then release()
    std::atomic<bool> shown_{false};
    ElementRef bin_;
    ElementRef sink_;
    ElementRef size_;
    PadRef in_;
    std::mutex sizeMutex_;
    QSize widget_, source_, applied_;
};

} // namespace

struct TVideoWindowPrivate {
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    ComponentFilter<WindowObject> filter;
    // The child window the pictures are drawn into; made with the first filter on a platform
    // where they can be.
    NativeSurface *surface = nullptr;
    quint64 painted = 0;
    quint64 lastSeq = 0;
};

TVideoWindow::TVideoWindow(QWidget *parent)
    : QWidget(parent), TLinkedComponent(QString()), d(std::make_unique<TVideoWindowPrivate>())
{
    // The form names the widget after construction; the component takes the widget's name.
    connect(this, &QObject::objectNameChanged, this, [this](const QString &n) { SetComponentName(n); });
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

TVideoWindow::~TVideoWindow()
{
    // Before the child window goes: nothing may draw into a window that no longer exists.
    releaseFilterNow();
}

IBaseFilter *TVideoWindow::CurrentFilter() const
{
    return d->filter.get();
}

quint64 TVideoWindow::FramesPainted() const
{
    return d->painted + d->slot->drawn.load();
}

bool TVideoWindow::HasFrame() const
{
    std::lock_guard<std::mutex> lock(d->slot->mutex);
    return !d->slot->frame.isNull() || d->slot->holding.load();
}

bool TVideoWindow::DrawsNatively() const
{
    return d->filter && d->filter->DrawsNatively();
}

void TVideoWindow::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    guintptr window = 0;
    if (CanDrawNatively()) {
        if (!d->surface)
            d->surface = new NativeSurface(this, [this] {
                if (d->filter)
                    d->filter->expose();
            });
        d->surface->setGeometry(rect());
        window = guintptr(d->surface->winId());
    }
    auto f = std::make_unique<WindowObject>(this, d->slot, d->surface);
    const QString name = ComponentName().isEmpty() ? objectName() : ComponentName();
    const bool made = f->create(window);
    if (!d->filter.install(ctx, std::move(f), name, made))
        return;
    d->painted = 0;
    d->slot->drawn = 0;
    d->filter->setTargetSize(size() * devicePixelRatioF());
}

void TVideoWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (d->surface)
        d->surface->setGeometry(rect());
    if (d->filter)
        d->filter->setTargetSize(size() * devicePixelRatioF());
}

void TVideoWindow::ReleaseFilter(GraphContext &ctx)
{
    auto f = d->filter.release(ctx);
    if (!f)
        return;
    f->release();
    f.reset();
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        d->slot->frame = QImage();
    }
    update();
}

void TVideoWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QImage frame;
    quint64 seq = 0;
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        frame = d->slot->frame; // implicitly shared: cheap
        seq = d->slot->seq;
    }
    if (frame.isNull() || width() <= 0 || height() <= 0) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    const QSize scaled = frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                       scaled.height());
    // Only the bars beside the picture are filled: the picture covers the rest, and filling under it
    // would write every pixel twice per frame.
    for (const QRect &bar : QRegion(rect()).subtracted(QRegion(target)))
        p.fillRect(bar, Qt::black);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame);
    if (seq != d->lastSeq) {
        d->lastSeq = seq;
        ++d->painted;
    }
}
