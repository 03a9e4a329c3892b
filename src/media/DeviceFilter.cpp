// SPDX-License-Identifier: GPL-2.0-or-later
// The capture device filter: the device's source element behind a caps filter.
#include "media/FilterGraph.h"

#include "media/detail/ComponentFilter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

using namespace media;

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
