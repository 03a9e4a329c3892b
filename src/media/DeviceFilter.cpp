// SPDX-License-Identifier: GPL-2.0-or-later
// The capture device filter: the device's source element behind a caps filter.
#include "media/FilterGraph.h"

#include "media/detail/ComponentFilter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"
#include "media/detail/SourceGuard.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

using namespace media;

// ---- device filter ----------------------------------------------------------------------------

namespace {

// A PulseAudio source keeps to the source the user picked. The server moves a recording to another
// source when its own goes away (or when anyone asks it to), and pulsesrc follows: the file would
// go on with another microphone's sound. The stream asks not to be moved; a server that moves it
// anyway (PulseAudio itself honours that only as a stream flag, which pulsesrc does not set) has
// its sound from then on refused, and the source reports the microphone as lost.
struct PulseSourceGuard {
    std::string device;              // the source picked, by the server's name for it
    std::atomic<bool> moved{false};
};

void onPulseDeviceChanged(GObject *src, GParamSpec *, gpointer data)
{
    auto *guard = static_cast<PulseSourceGuard *>(data);
    if (guard->moved)
        return;
    gchar *current = nullptr;
    g_object_get(src, "current-device", &current, nullptr);
    std::unique_ptr<gchar, GCharDeleter> owned(current);
    if (!current || !*current || guard->device == current)
        return;
    if (guard->moved.exchange(true))
        return;
    GError *error = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                                "The sound server moved the recording from \"%s\" to another source.",
                                guard->device.c_str());
    std::unique_ptr<gchar, GCharDeleter> debug(g_strdup_printf("moved to \"%s\"", current));
    gst_element_post_message(GST_ELEMENT(src), gst_message_new_error(GST_OBJECT(src), error, debug.get()));
    g_error_free(error);
}

GstPadProbeReturn dropWhenMoved(GstPad *, GstPadProbeInfo *, gpointer data)
{
    return static_cast<PulseSourceGuard *>(data)->moved ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

} // namespace

namespace {

// A PipeWire source hands out buffers that wrap the producer's shared memory. When the producer
// goes away (a camera unplugged, its program ended) that memory is unmapped while its pictures
// still wait in the queues, and whatever read them next crashed (the writer's converter). The
// source copies each buffer as it arrives instead, so that every buffer in the pipeline is ours.
void OwnBuffersOf(GstElement *src)
{
    GstElementFactory *factory = gst_element_get_factory(src);
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "pipewiresrc") == 0
        && g_object_class_find_property(G_OBJECT_GET_CLASS(src), "always-copy"))
        g_object_set(src, "always-copy", TRUE, nullptr);
}

} // namespace

void media::KeepToPickedSource(GstElement *src, GstDevice *device)
{
    GstElementFactory *factory = gst_element_get_factory(src);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "pulsesrc") != 0)
        return;
    gchar *name = nullptr;
    g_object_get(src, "device", &name, nullptr);
    if ((!name || !*name) && g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
        g_free(name);
        g_object_get(device, "internal-name", &name, nullptr);
    }
    std::unique_ptr<gchar, GCharDeleter> picked(name);
    if (!picked || !*picked)
        return; // the server's default source, whichever it is: nothing to keep to
    // Named explicitly, never left to follow the default.
    g_object_set(src, "device", picked.get(), nullptr);
    // The PulseAudio server of PipeWire takes this property as the stream flag that forbids moves.
    GstStructure *props = nullptr;
    g_object_get(src, "stream-properties", &props, nullptr);
    if (!props)
        props = gst_structure_new_empty("props");
    gst_structure_set(props, "node.dont-reconnect", G_TYPE_STRING, "true", nullptr);
    g_object_set(src, "stream-properties", props, nullptr);
    gst_structure_free(props);

    auto *guard = new PulseSourceGuard;
    guard->device = picked.get();
    g_object_set_data_full(G_OBJECT(src), "tessaline-source-guard", guard,
                           [](gpointer g) { delete static_cast<PulseSourceGuard *>(g); });
    g_signal_connect(src, "notify::current-device", G_CALLBACK(onPulseDeviceChanged), guard);
    PadRef pad = PadRef::Take(gst_element_get_static_pad(src, "src"));
    if (pad)
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          dropWhenMoved, guard, nullptr);
}

namespace {

// A device that leaves its buffers unstamped (a camera fed through a media server, a sound
// server's microphone) has them stamped on arrival with the pipeline's clock, as a source's
// do-timestamp does: the muxer needs a time on every buffer, and a lost buffer then leaves a gap
// where it was instead of moving everything after it.
struct ArrivalStamp {
    GstElement *bin; // the device filter's bin, which outlives its pads' probes
    GstSegment segment;

    static GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<ArrivalStamp *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
                const GstSegment *seg = nullptr;
                gst_event_parse_segment(ev, &seg);
                if (seg && seg->format == GST_FORMAT_TIME)
                    gst_segment_copy_into(seg, &self->segment);
            }
            return GST_PAD_PROBE_OK;
        }
        GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!b || GST_BUFFER_PTS_IS_VALID(b))
            return GST_PAD_PROBE_OK;
        GstClock *clock = gst_element_get_clock(self->bin);
        if (!clock)
            return GST_PAD_PROBE_OK;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(self->bin);
        if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base)
            return GST_PAD_PROBE_OK;
        const guint64 pts = gst_segment_position_from_running_time(&self->segment, GST_FORMAT_TIME, now - base);
        if (!GST_CLOCK_TIME_IS_VALID(pts))
            return GST_PAD_PROBE_OK;
        b = gst_buffer_make_writable(b);
        GST_BUFFER_PTS(b) = pts;
        GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = b;
        return GST_PAD_PROBE_OK;
    }
    static void release(gpointer data) { delete static_cast<ArrivalStamp *>(data); }
};

class DeviceFilterObject : public FilterObject, public std::enable_shared_from_this<DeviceFilterObject> {
public:
    DeviceFilterObject(TFilter *component, TMoniker moniker) : component_(component), moniker_(std::move(moniker)) {}

    // Builds source ! capsfilter in a bin named after the component; false when the device
    // cannot give an element.
    bool create()
    {
        ElementRef src = ElementRef::Take(gst_device_create_element(moniker_->device.get(), nullptr));
        ElementRef caps = MakeElement("capsfilter");
        if (!src || !caps)
            return false;
        KeepToPickedSource(src.get(), moniker_->device.get());
        OwnBuffersOf(src.get());
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        gst_bin_add_many(GST_BIN(bin_.get()), src.get(), caps.get(), nullptr);
        if (!gst_element_link(src.get(), caps.get())) {
            bin_.reset();
            return false;
        }
        capsfilter_ = caps;
        PadRef target = PadRef::Take(gst_element_get_static_pad(caps.get(), "src"));
        auto *stamp = new ArrivalStamp{bin_.get(), {}};
        gst_segment_init(&stamp->segment, GST_FORMAT_TIME);
        gst_pad_add_probe(target.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &ArrivalStamp::onData, stamp, &ArrivalStamp::release);
        out_ = PadRef::Ref(gst_ghost_pad_new("src", target.get()));
        gst_element_add_pad(bin_.get(), out_.get());
        deviceCaps_ = CapsRef::Take(gst_device_get_caps(moniker_->device.get()));
        return true;
    }

    void release()
    {
        out_.reset();
        capsfilter_.reset();
        bin_.reset();
        format_.reset();
        component_ = nullptr;
    }

    std::vector<std::shared_ptr<TPin>> EnumPins() override;
    TLinkedComponent *Component() override { return component_; }
    GstPad *OutputPad() override { return out_.get(); }
    bool IsVideoSource() const override { return moniker_->IsVideo(); }
    QString DeviceName() const override { return moniker_->displayName; }
    CapsRef SourceFormat() const override { return format_; }
    GstElement *Element() const override { return bin_.get(); }

    std::vector<TMediaType> mediaTypes() const
    {
        return CapsToMediaTypes(deviceCaps_.get());
    }

    bool setFormat(const TMediaType &mt)
    {
        if (!capsfilter_)
            return false; // the filter was released at deactivation
        CapsRef caps = MediaTypeToCaps(mt);
        if (!caps || !deviceCaps_ || !gst_caps_can_intersect(caps.get(), deviceCaps_.get()))
            return false;
        g_object_set(capsfilter_.get(), "caps", caps.get(), nullptr);
        format_ = caps;
        return true;
    }

private:
    TFilter *component_;
    TMoniker moniker_;
    ElementRef bin_;
    ElementRef capsfilter_;
    PadRef out_;
    CapsRef deviceCaps_;
    CapsRef format_;
};

class DevicePin : public TPin, public IAMStreamConfig {
public:
    explicit DevicePin(std::shared_ptr<DeviceFilterObject> filter) : filter_(std::move(filter)) {}
    QString Name() const override { return QStringLiteral("Capture"); }
    std::vector<TMediaType> EnumMediaTypes() const override { return filter_->mediaTypes(); }
    IAMStreamConfig *AsStreamConfig() override { return this; }
    bool SetFormat(const TMediaType &mt) override { return filter_->setFormat(mt); }

private:
    std::shared_ptr<DeviceFilterObject> filter_;
};

std::vector<std::shared_ptr<TPin>> DeviceFilterObject::EnumPins()
{
    return {std::make_shared<DevicePin>(shared_from_this())};
}

} // namespace

struct TFilterPrivate {
    ComponentFilter<DeviceFilterObject, std::shared_ptr<DeviceFilterObject>> filter;
};

TFilter::TFilter(const QString &name, TFilterGraph *graph)
    : TLinkedComponent(name), d(std::make_unique<TFilterPrivate>())
{
    SetFilterGraph(graph);
}

TFilter::~TFilter()
{
    releaseFilterNow();
}

IBaseFilter *TFilter::CurrentFilter() const
{
    return d->filter.get();
}

IBaseFilter *TFilter::AsBaseFilter()
{
    if (!d->filter) {
        const TMoniker &m = BaseFilter.Moniker();
        if (FilterGraph() && FilterGraph()->Active())
            throw EDeviceUnavailable(m ? std::optional<std::string>(m->displayName.toStdString()) : std::nullopt);
    }
    return TLinkedComponent::AsBaseFilter();
}

void TFilter::CreateFilter(GraphContext &ctx)
{
    if (d->filter || !BaseFilter.Moniker() || !BaseFilter.Moniker()->device)
        return;
    auto f = std::make_shared<DeviceFilterObject>(this, BaseFilter.Moniker());
    // A device that cannot be opened leaves the component without a filter; whoever asks for it
    // next gets the interface error.
    const bool made = f->create();
    d->filter.install(ctx, std::move(f), ComponentName(), made);
}

void TFilter::ReleaseFilter(GraphContext &ctx)
{
    if (auto f = d->filter.release(ctx))
        f->release();
}
