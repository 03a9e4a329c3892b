#include "VideoWindow.h"

#include "GraphContext.h"
#include "MediaErrors.h"
#include "MediaInternal.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QImage>
#include <QPainter>

#include <atomic>
#include <cstring>
#include <mutex>

using namespace media;

namespace {

// Where the streaming thread leaves the newest frame for the UI thread.
struct FrameSlot {
    std::mutex mutex;
    QImage frame;
    quint64 seq = 0;
    std::atomic<bool> repaintQueued{false};
};

class WindowObject : public FilterObject {
public:
    WindowObject(TVideoWindow *component, std::shared_ptr<FrameSlot> slot)
        : component_(component), slot_(std::move(slot))
    {
    }

    bool create()
    {
        ElementRef convert = MakeElement("videoconvert");
        ElementRef sink = MakeElement("appsink");
        if (!convert || !sink)
            return false;
        CapsRef rgb = CapsRef::Take(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr));
        // The preview never holds the stream back: keep one frame, drop the rest, no clock.
        g_object_set(sink.get(), "caps", rgb.get(), "drop", TRUE, "max-buffers", 1u, "sync", FALSE,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
        GstAppSinkCallbacks cb{};
        cb.new_sample = &WindowObject::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cb, this, nullptr);
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        gst_bin_add_many(GST_BIN(bin_.get()), convert.get(), sink.get(), nullptr);
        if (!gst_element_link(convert.get(), sink.get())) {
            bin_.reset();
            return false;
        }
        sink_ = sink;
        PadRef target = PadRef::Take(gst_element_get_static_pad(convert.get(), "sink"));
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
        sink_.reset();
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

private:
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
        // Copied out here so that the UI thread never touches framework memory.
        const QImage view(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                          GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_BGR888);
        QImage copy = view.copy();
        gst_video_frame_unmap(&frame);
        {
            std::lock_guard<std::mutex> lock(w->slot_->mutex);
            w->slot_->frame = std::move(copy);
            ++w->slot_->seq;
        }
        if (!w->slot_->repaintQueued.exchange(true)) {
            TVideoWindow *widget = w->component_;
            std::shared_ptr<FrameSlot> slot = w->slot_;
            // Queued to the widget's thread; dropped by Qt if the widget is gone by then.
            QMetaObject::invokeMethod(
                widget,
                [widget, slot] {
                    slot->repaintQueued = false;
                    widget->update();
                },
                Qt::QueuedConnection);
        }
        return GST_FLOW_OK;
    }

    TVideoWindow *component_;
    std::shared_ptr<FrameSlot> slot_;
    ElementRef bin_;
    ElementRef sink_;
    PadRef in_;
};

} // namespace

struct TVideoWindowPrivate {
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    std::unique_ptr<WindowObject> filter;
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
    if (FilterGraph() && FilterGraph()->Context())
        ReleaseFilter(*FilterGraph()->Context());
}

bool TVideoWindow::HasFilter() const
{
    return d->filter != nullptr;
}

IBaseFilter *TVideoWindow::AsBaseFilter()
{
    if (!d->filter)
        throw EIntfCastError("IBaseFilter");
    return d->filter.get();
}

quint64 TVideoWindow::FramesPainted() const
{
    return d->painted;
}

bool TVideoWindow::HasFrame() const
{
    std::lock_guard<std::mutex> lock(d->slot->mutex);
    return !d->slot->frame.isNull();
}

void TVideoWindow::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    auto f = std::make_unique<WindowObject>(this, d->slot);
    const QString name = ComponentName().isEmpty() ? objectName() : ComponentName();
    if (!f->create() || !ctx.addComponentElement(f->Element(), name))
        return;
    d->filter = std::move(f);
    d->painted = 0;
}

void TVideoWindow::ReleaseFilter(GraphContext &ctx)
{
    if (!d->filter)
        return;
    ctx.removeComponentElement(d->filter->Element());
    d->filter->release();
    d->filter.reset();
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        d->slot->frame = QImage();
    }
    update();
}

void TVideoWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage frame;
    quint64 seq = 0;
    {
        std::lock_guard<std::mutex> lock(d->slot->mutex);
        frame = d->slot->frame; // implicitly shared: cheap
        seq = d->slot->seq;
    }
    if (frame.isNull() || width() <= 0 || height() <= 0)
        return;
    const QSize scaled = frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                       scaled.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame);
    if (seq != d->lastSeq) {
        d->lastSeq = seq;
        ++d->painted;
    }
}
