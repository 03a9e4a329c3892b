// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/VideoWindow.h"

#include "media/detail/ComponentFilter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"
#include "media/detail/NativePreview.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QBackingStore>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <mutex>
#include <vector>

using namespace media;

namespace {

// Where the streaming thread leaves the newest picture for the UI thread.
struct FrameSlot {
    std::mutex mutex;
    QImage frame;
    quint64 seq = 0;
    std::atomic<bool> repaintQueued{false};
    // Pictures drawn into the native window by the streaming thread.
    std::atomic<quint64> drawn{0};
};

// A picture from the sink, mapped for reading for as long as an image shows it: the image reads
// the framework's memory in place, and the last copy of it to go unmaps the frame and lets the
// buffer go back to its pool, on whichever thread that happens.
struct MappedFrame {
    GstVideoFrame frame;
    SampleRef sample;

    static void Release(void *p)
    {
        auto *m = static_cast<MappedFrame *>(p);
        gst_video_frame_unmap(&m->frame);
        delete m;
    }
};

class WindowObject : public FilterObject {
public:
    // With `native`, the pictures are drawn into a native window from the streaming thread for as
    // long as it can; the widget paints them otherwise.
    WindowObject(TVideoWindow *component, std::shared_ptr<FrameSlot> slot, std::shared_ptr<NativePreview> native)
        : component_(component), slot_(std::move(slot)), native_(std::move(native))
    {
    }

    bool create()
    {
        // Scaled to the widget's size in device pixels first, then converted to Qt's 32-bit
        // images in native order, all in the streaming thread: at 1080p only a sixth of the
        // pixels are converted, and painting is a plain copy of the picture's rectangle. The
        // scaler works in planar 4:2:0 (a decoded JPEG already is; for a packed camera format
        // such as YUY2 converting first and scaling the planes halves the cost).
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
        const char *pixels = native_ ? native_->Format() : kFormat;
        CapsRef rgb = CapsRef::Take(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, pixels, nullptr));
        g_object_set(format.get(), "caps", rgb.get(), nullptr);
        // The preview never holds the stream back: keep one frame, drop the rest, no clock, and
        // no waiting for a first picture before the pipeline may play (a camera that never sends
        // one would otherwise keep the file's sink from playing too).
        g_object_set(sink.get(), "caps", rgb.get(), "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "async", FALSE,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
        GstAppSinkCallbacks cb{};
        cb.new_sample = &WindowObject::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cb, this, nullptr);
        if (native_)
            native_->OfferBuffers(sink.get());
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

    // The element is in NULL state by now: no callback runs any more.
    void release()
    {
        if (sink_) {
            GstAppSinkCallbacks none{};
            gst_app_sink_set_callbacks(GST_APP_SINK(sink_.get()), &none, nullptr, nullptr);
        }
        if (native_)
            native_->Finish();
        native_.reset();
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
    // the source's aspect ratio kept, so that painting them is a plain copy; an empty size leaves
    // them at the source's size.
    void setTargetSize(const QSize &px)
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        widget_ = px;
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
        if (!widget_.isEmpty() && !source_.isEmpty())
            out = source_.scaled(widget_, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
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

    // QImage::Format_RGB32 is 0xffRRGGBB in native order: B, G, R, x in memory on little-endian.
    static constexpr const char *kFormat = G_BYTE_ORDER == G_LITTLE_ENDIAN ? "BGRx" : "xRGB";

    // A picture from the sink (streaming thread): wrapped as it is, without a copy, and left in the
    // slot for the widget.
    static GstFlowReturn onSample(GstAppSink *sink, gpointer self)
    {
        auto *w = static_cast<WindowObject *>(self);
        SampleRef sample = SampleRef::Take(gst_app_sink_pull_sample(sink));
        if (!sample)
            return GST_FLOW_OK;
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
            return GST_FLOW_OK;
        auto *mapped = new MappedFrame;
        if (!gst_video_frame_map(&mapped->frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ)) {
            delete mapped;
            return GST_FLOW_OK;
        }
        mapped->sample = std::move(sample);
        const auto *data = static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
        // Read only: the image never writes into the frame (a write would detach a copy first).
        QImage image(data, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                     GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0), QImage::Format_RGB32, &MappedFrame::Release,
                     mapped);
        if (image.isNull()) {
            MappedFrame::Release(mapped);
            return GST_FLOW_OK;
        }
        const bool native = w->native_ && w->native_->Drawing() && w->native_->Draw(mapped->frame, mapped->sample);
        w->handToWidget(std::move(image), native, native && w->native_->Shown());
        return GST_FLOW_OK;
    }

    // The picture in the slot, for the widget to paint or, when it is the `native` window's (and
    // `drawn` there when it is on the screen), for images of the widget; the widget's thread then
    // only hears of a new size.
    void handToWidget(QImage frame, bool native, bool drawn)
    {
        QImage previous;
        bool sameSize = false;
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            previous = std::move(slot_->frame);
            sameSize = previous.size() == frame.size();
            slot_->frame = std::move(frame);
            ++slot_->seq;
        }
        // `previous` lets its frame go here, outside the lock.
        if (drawn)
            ++slot_->drawn;
        if (native && sameSize)
            return;
        // Queued to the widget's thread (one call at a time); dropped by Qt if the widget is gone
        // by then.
        if (!slot_->repaintQueued.exchange(true))
            QMetaObject::invokeMethod(component_, "FrameArrived", Qt::QueuedConnection);
    }

    TVideoWindow *component_;
    std::shared_ptr<FrameSlot> slot_;
    std::shared_ptr<NativePreview> native_;
    ElementRef bin_;
    ElementRef sink_;
    ElementRef size_;
    PadRef in_;
    std::mutex sizeMutex_;
    QSize widget_, source_, applied_;
};

// The picture's own window, laid over its place in the widget, with a backing store of the
// picture's size: a new picture is drawn and flushed there alone. Drawn into the main window's
// store instead, every picture made the whole window be flushed again, and where the compositor
// still holds the last buffer shown (weston until the next one arrives) Qt's Wayland store first
// copies the whole window into a free buffer, at every picture. On X11 the streaming thread draws
// the pictures into this window's native window itself (NativePreview) while it can, and the backing
// store is not used; on Wayland it lays them over this window, which the store paints black.
class PictureSurface : public QWindow {
public:
    PictureSurface() : store_(this)
    {
        // Shown only: clicks and the keyboard focus stay with the widgets around it.
        setFlags(flags() | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
    }
    ~PictureSurface() override { DrawNatively(nullptr); }

    // The native drawing into this window for a run, or none.
    void DrawNatively(std::shared_ptr<NativePreview> native)
    {
        if (native_)
            native_->Detach();
        native_ = std::move(native);
        if (native_) {
            native_->SetWindowSize(size() * devicePixelRatio());
            if (native_->OverWindow())
                draw();
            native_->SetShown(isExposed());
        }
    }

    bool DrawnNatively() const { return native_ && native_->Drawing(); }

    // Shows `frame` (or keeps it for when the window is exposed); true when it was drawn now.
    bool Show(QImage frame)
    {
        if (DrawnNatively())
            return false;
        frame_ = std::move(frame);
        return draw();
    }
    void Clear() { frame_ = QImage(); }

protected:
    void exposeEvent(QExposeEvent *) override
    {
        // Pictures laid over the window need it on the screen first, black under them.
        if (DrawnNatively() && native_->OverWindow())
            draw();
        if (native_)
            native_->SetShown(isExposed());
        if (DrawnNatively())
            native_->Redraw();
        else
            draw();
    }
    void hideEvent(QHideEvent *) override
    {
        if (native_)
            native_->SetShown(false);
    }
    void resizeEvent(QResizeEvent *) override
    {
        if (native_)
            native_->SetWindowSize(size() * devicePixelRatio());
    }
    // Nothing may be drawn into a native window that is about to go.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent *>(e)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed &&
            native_)
            native_->Detach();
        return QWindow::event(e);
    }
    // Some platforms (Qt's offscreen one) give the focus to every window shown, child windows
    // too: it goes back to the window the picture is in, whose focused widget never lost it.
    void focusInEvent(QFocusEvent *) override
    {
        if (QWindow *host = parent())
            host->requestActivate();
    }

private:
    bool draw()
    {
        const bool black = DrawnNatively() && native_->OverWindow();
        if ((frame_.isNull() && !black) || !isExposed() || size().isEmpty())
            return false;
        const QRect all(QPoint(0, 0), size());
        store_.resize(all.size());
        store_.beginPaint(all);
        if (black) {
            QPainter(store_.paintDevice()).fillRect(all, Qt::black);
            store_.endPaint();
            store_.flush(all);
            return false;
        }
        {
            QPainter p(store_.paintDevice());
            // A picture of the size asked for is a plain copy; one still of the old size (the
            // window was just resized) is scaled until the next arrives.
            if (QSizeF(frame_.size()) != QSizeF(all.size()) * devicePixelRatio())
                p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(all), frame_, QRectF(frame_.rect()));
        }
        store_.endPaint();
        store_.flush(all);
        return true;
    }

    QBackingStore store_;
    QImage frame_;
    std::shared_ptr<NativePreview> native_;
};

} // namespace

struct TVideoWindowPrivate {
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    ComponentFilter<WindowObject> filter;
    quint64 painted = 0;
    quint64 lastSeq = 0;
    // Where the picture is shown, in the widget's coordinates (empty: black all over).
    QRect lastPicture;
    // A child of the top-level widget's window, which deletes it with itself; the widget deletes
    // it otherwise.
    QPointer<PictureSurface> surface;

    // The picture's window in `host`, made anew when there is none there yet.
    PictureSurface *surfaceIn(QWindow *host)
    {
        if (!surface || surface->parent() != host) {
            delete surface;
            surface = new PictureSurface;
            surface->setParent(host);
        }
        return surface;
    }
};

TVideoWindow::TVideoWindow(QWidget *parent)
    : QWidget(parent), TLinkedComponent(QString()), d(std::make_unique<TVideoWindowPrivate>())
{
    // The form names the widget after construction; the component takes the widget's name.
    connect(this, &QObject::objectNameChanged, this, [this](const QString &n) { SetComponentName(n); });
    // Every pixel is painted, the picture or black: nothing needs to be drawn underneath.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

TVideoWindow::~TVideoWindow()
{
    releaseFilterNow();
    delete d->surface;
}

IBaseFilter *TVideoWindow::CurrentFilter() const
{
    return d->filter.get();
}

quint64 TVideoWindow::FramesPainted() const
{
    return d->painted + d->slot->drawn;
}

bool TVideoWindow::HasFrame() const
{
    std::lock_guard<std::mutex> lock(d->slot->mutex);
    return !d->slot->frame.isNull();
}

QSize TVideoWindow::FrameSize() const
{
    std::lock_guard<std::mutex> lock(d->slot->mutex);
    return d->slot->frame.size();
}

void TVideoWindow::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    // On X11 and Wayland the streaming thread shows the pictures in the picture's window itself.
    std::shared_ptr<NativePreview> native;
    QWindow *host = window()->windowHandle();
    if (host && NativePreview::Possible())
        native = NativePreview::Create(d->surfaceIn(host));
    auto f = std::make_unique<WindowObject>(this, d->slot, native);
    const QString name = ComponentName().isEmpty() ? objectName() : ComponentName();
    const bool made = f->create();
    if (!d->filter.install(ctx, std::move(f), name, made))
        return;
    if (native)
        d->surface->DrawNatively(std::move(native));
    d->painted = 0;
    d->slot->drawn = 0;
    d->filter->setTargetSize(size() * devicePixelRatioF());
}

void TVideoWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (d->filter)
        d->filter->setTargetSize(size() * devicePixelRatioF());
    PlacePicture(FrameSize());
}

void TVideoWindow::PlacePicture(const QSize &frame)
{
    const QRect picture = frame.isEmpty() ? QRect() : PictureRect(frame).toAlignedRect();
    if (picture == d->lastPicture && (picture.isEmpty() || (d->surface && d->surface->isVisible())))
        return;
    d->lastPicture = picture;
    // The bars around the picture moved.
    update();
    if (picture.isEmpty() || !isVisible()) {
        if (d->surface)
            d->surface->hide();
        return;
    }
    // Placed in the top-level window directly (the widget is not a native window of its own):
    // where the widget sits in it does not change while it shows pictures.
    QWindow *host = window()->windowHandle();
    if (!host)
        return;
    d->surfaceIn(host);
    d->surface->setGeometry(QRect(mapTo(window(), picture.topLeft()), picture.size()));
    d->surface->show();
}

void TVideoWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Pictures drawn natively do not pass through the widget: their window is shown again here,
    // once the window it lies in is on the screen again. (Painted ones show it themselves.)
    if (d->surface && d->surface->DrawnNatively())
        QTimer::singleShot(0, this, [this] { PlacePicture(FrameSize()); });
}

void TVideoWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (d->surface)
        d->surface->hide();
}

void TVideoWindow::ReleaseFilter(GraphContext &ctx)
{
    auto f = d->filter.release(ctx);
    if (!f)
        return;
    f->release();
    f.reset();
    QImage last;
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        last = std::move(d->slot->frame);
    }
    if (d->surface) {
        d->surface->DrawNatively(nullptr);
        d->surface->Clear();
    }
    PlacePicture(QSize());
    update();
}

QRectF TVideoWindow::PictureRect(const QSize &frame) const
{
    // Centred in the widget's area in device pixels, with the aspect kept: a picture of the size
    // the scaler was asked for fills it one way exactly; one still of another size (the window was
    // just resized) is scaled to fit.
    const qreal dpr = devicePixelRatioF();
    const QSize area = (QSizeF(size()) * dpr).toSize();
    const QSize shown = frame.scaled(area, Qt::KeepAspectRatio);
    const QPointF at((area.width() - shown.width()) / 2, (area.height() - shown.height()) / 2);
    return QRectF(at / dpr, QSizeF(shown) / dpr);
}

void TVideoWindow::FrameArrived()
{
    d->slot->repaintQueued = false;
    if (!isVisible())
        return;
    QImage frame;
    quint64 seq = 0;
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        frame = d->slot->frame; // implicitly shared: no copy
        seq = d->slot->seq;
    }
    // Drawn now rather than on the next update request: one turn of the event loop per picture.
    // The widget itself (the bars) is painted again only when the picture moved or changed size.
    PlacePicture(frame.size());
    if (d->surface && d->surface->Show(std::move(frame)) && seq != d->lastSeq) {
        d->lastSeq = seq;
        ++d->painted;
    }
}

void TVideoWindow::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    QImage frame;
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        frame = d->slot->frame; // implicitly shared: no copy
    }
    if (frame.isNull() || width() <= 0 || height() <= 0) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    const QRectF target = PictureRect(frame.size());
    // Only the bars the repaint reaches are filled: the picture covers the rest, and filling under
    // it would write every pixel twice.
    const QRegion bars = event->region().subtracted(QRegion(target.toAlignedRect()));
    for (const QRect &bar : bars)
        p.fillRect(bar, Qt::black);
    // The picture's own window shows it on the screen; the widget paints it under that window too,
    // so that an image of the widget (QWidget::grab) shows it. Only when the bars change: rarely.
    if (QSizeF(frame.size()) != target.size() * devicePixelRatioF())
        p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame, QRectF(frame.rect()));
}
