#include "media/FilterGraph.h"

#include "records/Bitmap.h"
#include "media/detail/GraphContext.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <gst/video/video.h>

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace media;

// ---- pin list ---------------------------------------------------------------------------------

// The list type is a record; filling it from a pin is the media layer's part.
void TEnumMediaType::Assign(TPin &pin)
{
    items_ = pin.EnumMediaTypes();
}

TPinList::TPinList(IBaseFilter *filter)
{
    if (filter)
        pins_ = filter->EnumPins();
}

TPin &TPinList::First()
{
    return Items(0);
}

TPin &TPinList::Items(int i)
{
    if (i < 0 || i >= Count())
        throw EListError(i);
    return *pins_[size_t(i)];
}

namespace media {

std::vector<TMediaType> PadPin::EnumMediaTypes() const
{
    std::vector<TMediaType> out;
    if (!pad_)
        return out;
    CapsRef caps = CapsRef::Take(gst_pad_get_current_caps(pad_.get()));
    TMediaType mt;
    if (caps && FixedCapsToMediaType(caps.get(), mt))
        out.push_back(std::move(mt));
    return out;
}

IAMStreamConfig *PadPin::AsStreamConfig()
{
    throw EIntfCastError("IAMStreamConfig");
}

} // namespace media

// ---- linked components ------------------------------------------------------------------------

TLinkedComponent::TLinkedComponent(const QString &name) : name_(name) {}

TLinkedComponent::~TLinkedComponent()
{
    // Derived destructors have let their filter go by now.
    if (graph_)
        graph_->detach(this);
}

void TLinkedComponent::SetFilterGraph(TFilterGraph *graph)
{
    if (graph == graph_)
        return;
    if (graph_) {
        if (GraphContext *ctx = graph_->Context())
            ReleaseFilter(*ctx);
        graph_->detach(this);
    }
    graph_ = graph;
    if (graph_) {
        graph_->attach(this);
        if (GraphContext *ctx = graph_->Context())
            CreateFilter(*ctx);
    }
}

// ---- device filter ----------------------------------------------------------------------------

namespace {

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
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        gst_bin_add_many(GST_BIN(bin_.get()), src.get(), caps.get(), nullptr);
        if (!gst_element_link(src.get(), caps.get())) {
            bin_.reset();
            return false;
        }
        capsfilter_ = caps;
        PadRef target = PadRef::Take(gst_element_get_static_pad(caps.get(), "src"));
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
    std::shared_ptr<DeviceFilterObject> filter;
};

TFilter::TFilter(const QString &name, TFilterGraph *graph)
    : TLinkedComponent(name), d(std::make_unique<TFilterPrivate>())
{
    SetFilterGraph(graph);
}

TFilter::~TFilter()
{
    if (FilterGraph() && FilterGraph()->Context())
        ReleaseFilter(*FilterGraph()->Context());
}

bool TFilter::HasFilter() const
{
    return d->filter != nullptr;
}

IBaseFilter *TFilter::AsBaseFilter()
{
    if (!d->filter) {
        const TMoniker &m = BaseFilter.Moniker();
        if (m && FilterGraph() && FilterGraph()->Active())
            throw EIntfCastError("IBaseFilter", "デバイス「" + m->displayName.toStdString()
                                                    + "」を開けませんでした。取り外された可能性があります。"
                                                      "接続を確かめて、もう一度「録画開始」を押してください。");
        if (!m && FilterGraph() && FilterGraph()->Active())
            throw EIntfCastError("IBaseFilter", "デバイスが見つかりません。取り外された可能性があります。"
                                                "接続を確かめて、もう一度「録画開始」を押してください。");
        throw EIntfCastError("IBaseFilter");
    }
    return d->filter.get();
}

void TFilter::CreateFilter(GraphContext &ctx)
{
    if (d->filter || !BaseFilter.Moniker() || !BaseFilter.Moniker()->device)
        return;
    auto f = std::make_shared<DeviceFilterObject>(this, BaseFilter.Moniker());
    // A device that cannot be opened leaves the component without a filter; whoever asks for it
    // next gets the interface error.
    if (!f->create() || !ctx.addComponentElement(f->Element(), ComponentName()))
        return;
    d->filter = std::move(f);
}

void TFilter::ReleaseFilter(GraphContext &ctx)
{
    if (!d->filter)
        return;
    ctx.removeComponentElement(d->filter->Element());
    d->filter->release();
    d->filter.reset();
}

// ---- sample grabber ---------------------------------------------------------------------------

namespace {

class GrabberObject : public FilterObject {
public:
    explicit GrabberObject(TSampleGrabber *component) : component_(component) {}
    ~GrabberObject() override { release(); }

    bool create()
    {
        // The grabber keeps a reference to the latest frame as it passes and converts it to 24-bit
        // RGB only when a bitmap is asked for: converting every frame of the preview would cost
        // more than the whole preview window, for a snapshot that is rarely taken.
        ElementRef caps = MakeElement("capsfilter");
        if (!caps)
            return false;
        CapsRef raw = CapsRef::Take(gst_caps_new_empty_simple("video/x-raw"));
        g_object_set(caps.get(), "caps", raw.get(), nullptr);
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        gst_bin_add(GST_BIN(bin_.get()), caps.get());
        PadRef inTarget = PadRef::Take(gst_element_get_static_pad(caps.get(), "sink"));
        outTarget_ = PadRef::Take(gst_element_get_static_pad(caps.get(), "src"));
        in_ = PadRef::Ref(gst_ghost_pad_new("sink", inTarget.get()));
        out_ = PadRef::Ref(gst_ghost_pad_new("src", outTarget_.get()));
        gst_element_add_pad(bin_.get(), in_.get());
        gst_element_add_pad(bin_.get(), out_.get());
        probe_ = gst_pad_add_probe(outTarget_.get(), GST_PAD_PROBE_TYPE_BUFFER, &GrabberObject::onBuffer, this, nullptr);
        return true;
    }

    // The element must be in NULL state: no streaming thread runs the probe any more.
    void release()
    {
        if (probe_ && outTarget_)
            gst_pad_remove_probe(outTarget_.get(), probe_);
        probe_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            latest_.reset();
        }
        in_.reset();
        out_.reset();
        outTarget_.reset();
        bin_.reset();
        component_ = nullptr;
    }

    std::vector<std::shared_ptr<TPin>> EnumPins() override
    {
        return {std::make_shared<PadPin>(QStringLiteral("Input"), in_),
                std::make_shared<PadPin>(QStringLiteral("Output"), out_)};
    }
    TLinkedComponent *Component() override { return component_; }
    GstPad *InputPad() override { return in_.get(); }
    GstPad *OutputPad() override { return out_.get(); }
    GstElement *Element() const override { return bin_.get(); }

    CapsRef connectedCaps() const
    {
        if (!outTarget_ || !gst_pad_is_linked(in_.get()))
            return {};
        return CapsRef::Take(gst_pad_get_current_caps(outTarget_.get()));
    }

    SampleRef latest() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }

private:
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer self)
    {
        auto *g = static_cast<GrabberObject *>(self);
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        CapsRef caps = CapsRef::Take(gst_pad_get_current_caps(pad));
        if (buf && caps) {
            SampleRef s = SampleRef::Take(gst_sample_new(buf, caps.get(), nullptr, nullptr));
            std::lock_guard<std::mutex> lock(g->mutex_);
            g->latest_ = std::move(s);
        }
        return GST_PAD_PROBE_OK;
    }

    TSampleGrabber *component_;
    ElementRef bin_;
    PadRef in_, out_, outTarget_;
    gulong probe_ = 0;
    mutable std::mutex mutex_;
    SampleRef latest_;
};

} // namespace

struct TSampleGrabberPrivate {
    std::unique_ptr<GrabberObject> filter;
};

TSampleGrabber::TSampleGrabber(const QString &name, TFilterGraph *graph)
    : TLinkedComponent(name), d(std::make_unique<TSampleGrabberPrivate>())
{
    mediaType_.majortype = MEDIATYPE_Video;
    mediaType_.subtype = MEDIASUBTYPE_RGB24;
    mediaType_.bFixedSizeSamples = true;
    mediaType_.bTemporalCompression = false;
    mediaType_.lSampleSize = 1;
    mediaType_.formattype = FORMAT_VideoInfo;
    SetFilterGraph(graph);
}

TSampleGrabber::~TSampleGrabber()
{
    if (FilterGraph() && FilterGraph()->Context())
        ReleaseFilter(*FilterGraph()->Context());
}

bool TSampleGrabber::HasFilter() const
{
    return d->filter != nullptr;
}

IBaseFilter *TSampleGrabber::AsBaseFilter()
{
    if (!d->filter)
        throw EIntfCastError("IBaseFilter");
    return d->filter.get();
}

void TSampleGrabber::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    auto f = std::make_unique<GrabberObject>(this);
    if (!f->create() || !ctx.addComponentElement(f->Element(), ComponentName()))
        return;
    d->filter = std::move(f);
}

void TSampleGrabber::ReleaseFilter(GraphContext &ctx)
{
    if (!d->filter)
        return;
    ctx.removeComponentElement(d->filter->Element());
    d->filter.reset();
}

bool TSampleGrabber::GetBitmap(TBitmap &bitmap)
{
    if (!FilterGraph() || !FilterGraph()->Active() || !d->filter)
        return false;
    CapsRef caps = d->filter->connectedCaps();
    GstVideoInfo in;
    if (!caps || !gst_video_info_from_caps(&in, caps.get()))
        return false;
    // The connection as the grabber presents it: 24-bit RGB of the stream's frame size.
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_WIDTH(&in), GST_VIDEO_INFO_HEIGHT(&in));
    GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&in);
    GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&in);
    CapsRef rgbCaps = CapsRef::Take(gst_video_info_to_caps(&out));
    TMediaType connected;
    if (!rgbCaps || !FixedCapsToMediaType(rgbCaps.get(), connected))
        return false;
    const TAMMediaType &mt = connected.AMMediaType;
    if (mt.formattype != FORMAT_VideoInfo || mt.cbFormat() != sizeof(VIDEOINFOHEADER) || mt.subtype != MEDIASUBTYPE_RGB24)
        return false;
    SampleRef sample = d->filter->latest();
    if (!sample)
        return false;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
        return false;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    // The converter wants the same rate and interlacing on both sides.
    GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&info);
    GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&info);
    GST_VIDEO_INFO_INTERLACE_MODE(&out) = GST_VIDEO_INFO_INTERLACE_MODE(&info);
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ))
        return false;
    const int w = GST_VIDEO_INFO_WIDTH(&out), h = GST_VIDEO_INFO_HEIGHT(&out);
    const size_t dibStride = size_t(((w * 24 + 31) / 32) * 4);
    std::vector<uint8_t> bits(dibStride * size_t(h), 0);
    if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR) {
        const size_t srcStride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        const auto *src = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        for (int y = 0; y < h; ++y)
            std::memcpy(bits.data() + dibStride * size_t(y), src + srcStride * size_t(y), size_t(w) * 3);
    } else {
        // Converted straight into the bitmap's rows (the same stride as a DIB's).
        GstVideoInfo dib = out;
        GST_VIDEO_INFO_PLANE_STRIDE(&dib, 0) = gint(dibStride);
        GST_VIDEO_INFO_SIZE(&dib) = bits.size();
        GstVideoFrame rgb;
        BufferRef target = BufferRef::Take(
            gst_buffer_new_wrapped_full(GstMemoryFlags(0), bits.data(), bits.size(), 0, bits.size(), nullptr, nullptr));
        GstVideoConverter *conv = gst_video_converter_new(&info, &dib, nullptr);
        const bool mapped = conv && gst_video_frame_map(&rgb, &dib, target.get(), GST_MAP_WRITE);
        if (mapped) {
            gst_video_converter_frame(conv, &frame, &rgb);
            gst_video_frame_unmap(&rgb);
        }
        if (conv)
            gst_video_converter_free(conv);
        if (!mapped) {
            gst_video_frame_unmap(&frame);
            return false;
        }
    }
    gst_video_frame_unmap(&frame);

    BITMAPINFOHEADER bmi;
    bmi.biWidth = w;
    // The framework's rows run top to bottom; a negative height says so and the bytes stay as
    // they came.
    bmi.biHeight = -h;
    bmi.biBitCount = 24;
    bmi.biCompression = BI_RGB;
    bmi.biSizeImage = uint32_t(bits.size());
    bitmap.Assign(bmi, bits.data(), bits.size());
    return true;
}

// ---- the graph --------------------------------------------------------------------------------

struct TFilterGraphPrivate {
    std::unique_ptr<GraphContext> ctx;
};

TFilterGraph::TFilterGraph(QObject *parent) : QObject(parent), d(std::make_unique<TFilterGraphPrivate>()) {}

TFilterGraph::~TFilterGraph()
{
    SetActive(false);
    for (TLinkedComponent *c : components_)
        c->graph_ = nullptr;
}

bool TFilterGraph::Active() const
{
    return d->ctx != nullptr;
}

GraphContext *TFilterGraph::Context() const
{
    return d->ctx.get();
}

void TFilterGraph::SetActive(bool active)
{
    if (active == Active())
        return;
    if (active) {
        d->ctx = std::make_unique<GraphContext>(*this);
        d->ctx->subscribe();
        const std::vector<TLinkedComponent *> comps = components_;
        for (TLinkedComponent *c : comps) {
            try {
                c->CreateFilter(*d->ctx);
            } catch (const std::exception &e) {
                // Activation completes even when one component cannot make its filter.
                qWarning().noquote() << "media:" << c->ComponentName() << e.what();
            }
        }
        return;
    }
    // A running recording is ended properly, so that its file is complete.
    d->ctx->stopQuietly();
    const std::vector<TLinkedComponent *> comps = components_;
    for (TLinkedComponent *c : comps)
        c->ReleaseFilter(*d->ctx);
    d->ctx->unsubscribe();
    d->ctx.reset();
}

void TFilterGraph::SetMode(TGraphMode mode)
{
    if (mode == mode_)
        return;
    if (!Active()) {
        mode_ = mode;
        return;
    }
    SetActive(false);
    mode_ = mode;
    SetActive(true);
}

bool TFilterGraph::Play()
{
    if (!d->ctx)
        return false;
    d->ctx->play();
    return true;
}

bool TFilterGraph::Stop()
{
    if (!d->ctx)
        return false;
    d->ctx->stop();
    return true;
}

void TFilterGraph::ClearGraph()
{
    if (d->ctx)
        d->ctx->clear();
}

ICaptureGraphBuilder2 *TFilterGraph::AsCaptureGraphBuilder2()
{
    if (!d->ctx || mode_ != gmCapture)
        throw EIntfCastError("ICaptureGraphBuilder2");
    return d->ctx->builder();
}

void TFilterGraph::attach(TLinkedComponent *c)
{
    if (std::find(components_.begin(), components_.end(), c) == components_.end())
        components_.push_back(c);
}

void TFilterGraph::detach(TLinkedComponent *c)
{
    components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
}

// ---- device categories ------------------------------------------------------------------------

namespace {

const char *categoryClass(const TGUID &category)
{
    if (category == CLSID_VideoInputDeviceCategory)
        return "Video/Source";
    if (category == CLSID_AudioInputDeviceCategory)
        return "Audio/Source";
    return nullptr;
}

std::vector<DeviceRef> listDevices(const char *cls)
{
    std::vector<DeviceRef> out;
    if (!cls)
        return out;
    GstRef<GstDeviceMonitor> monitor = GstRef<GstDeviceMonitor>::Take(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), cls, nullptr);
    GList *list = gst_device_monitor_get_devices(monitor.get());
    for (GList *l = list; l; l = l->next)
        out.push_back(DeviceRef::Take(GST_DEVICE(l->data)));
    g_list_free(list);
    return out;
}

QString devString(gchar *s)
{
    std::unique_ptr<gchar, GCharDeleter> p(s);
    return QString::fromUtf8(p.get());
}

// The properties by which the providers tell their devices apart: v4l2 and PipeWire's cameras by
// node and bus, the sound servers by node or card. Everything else in the properties (a default
// flag, the current format, a driver version) may change while the device stays the same.
const char *const kIdentityKeys[] = {
    "device.path", "api.v4l2.path", "device.bus_path", "sysfs.path",    "device.serial", "serial",
    "api.v4l2.cap.bus_info", "node.name", "device.id", "udev.id", "object.serial", "api.alsa.path",
    "device.string",
};

using Identity = std::vector<std::pair<std::string, std::string>>;

Identity identityOf(GstDevice *dev)
{
    Identity id;
    GstStructure *props = gst_device_get_properties(dev);
    if (!props)
        return id;
    for (const char *key : kIdentityKeys) {
        const GValue *v = gst_structure_get_value(props, key);
        if (!v)
            continue;
        std::unique_ptr<gchar, GCharDeleter> text(G_VALUE_HOLDS_STRING(v) ? g_value_dup_string(v)
                                                                          : gst_value_serialize(v));
        if (text && *text)
            id.emplace_back(key, text.get());
    }
    gst_structure_free(props);
    return id;
}

// Whether a freshly probed device is the one listed before. Providers that probe afresh hand out
// new objects for the same device; where a provider gives identifying properties, they decide and
// name and formats alone never make two devices one (two cameras of one model have both in common).
// Only a provider that identifies nothing is matched by name and formats.
bool sameDevice(GstDevice *a, GstDevice *b)
{
    if (a == b)
        return true;
    if (devString(gst_device_get_display_name(a)) != devString(gst_device_get_display_name(b))
        || devString(gst_device_get_device_class(a)) != devString(gst_device_get_device_class(b)))
        return false;
    const Identity ia = identityOf(a), ib = identityOf(b);
    if (!ia.empty() || !ib.empty()) {
        // Every identifying property both give must agree, and they must share at least one.
        bool shared = false;
        for (const auto &[key, value] : ia) {
            for (const auto &[keyB, valueB] : ib) {
                if (key != keyB)
                    continue;
                if (value != valueB)
                    return false;
                shared = true;
            }
        }
        return shared;
    }
    CapsRef ca = CapsRef::Take(gst_device_get_caps(a));
    CapsRef cb = CapsRef::Take(gst_device_get_caps(b));
    return ca && cb && gst_caps_is_strictly_equal(ca.get(), cb.get());
}

} // namespace

TSysDevEnum::TSysDevEnum(const TGUID &category)
{
    const char *cls = categoryClass(category);
    for (DeviceRef &dev : listDevices(cls)) {
        auto m = std::make_shared<TDeviceMoniker>();
        m->displayName = devString(gst_device_get_display_name(dev.get()));
        m->deviceClass = devString(gst_device_get_device_class(dev.get()));
        m->device = std::move(dev);
        nodes_.push_back(TFilCatNode{m->displayName});
        monikers_.push_back(std::move(m));
    }
}

TSysDevEnum::~TSysDevEnum() = default;

const TFilCatNode &TSysDevEnum::Filters(int i) const
{
    if (i < 0 || i >= CountFilters())
        throw EListError(i);
    return nodes_[size_t(i)];
}

TMoniker TSysDevEnum::GetMoniker(int i) const
{
    if (i < 0 || i >= CountFilters())
        return nullptr;
    const TMoniker &m = monikers_[size_t(i)];
    // Only a device that is still present can be opened; the provider's current object for it is
    // the one to open.
    std::vector<DeviceRef> present = listDevices(m->IsVideo() ? "Video/Source" : "Audio/Source");
    for (const DeviceRef &dev : present)
        if (dev.get() == m->device.get())
            return m;
    // Devices that cannot be told apart (listed entries that match each other) are paired with
    // the present ones in order, and only while all of them are there: with one gone nobody can
    // say which, and opening another listed device instead would record the wrong camera.
    std::vector<size_t> alike;
    for (size_t j = 0; j < monikers_.size(); ++j)
        if (monikers_[j]->IsVideo() == m->IsVideo() && sameDevice(monikers_[j]->device.get(), m->device.get()))
            alike.push_back(j);
    std::vector<size_t> candidates;
    for (size_t k = 0; k < present.size(); ++k)
        if (sameDevice(present[k].get(), m->device.get()))
            candidates.push_back(k);
    if (candidates.empty() || candidates.size() != alike.size())
        return nullptr;
    const size_t rank = size_t(std::find(alike.begin(), alike.end(), size_t(i)) - alike.begin());
    if (rank >= candidates.size())
        return nullptr;
    auto fresh = std::make_shared<TDeviceMoniker>(*m);
    fresh->device = std::move(present[candidates[rank]]);
    return fresh;
}
