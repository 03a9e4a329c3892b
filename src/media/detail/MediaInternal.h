#pragma once
// Internal to the media layer: what stands behind monikers and media type records, the mapping
// between framework caps and media type records, and the filter objects that components hand out.

#include "media/FilterGraph.h"
#include "media/detail/GstHandle.h"
#include "records/MediaTypes.h"

#include <QString>
#include <vector>

struct TDeviceMoniker {
    media::DeviceRef device;
    QString displayName;
    QString deviceClass; // "Video/Source", "Audio/Source"
    bool IsVideo() const { return deviceClass.contains(QLatin1String("Video")); }
};

struct TMediaCaps {
    media::CapsRef caps; // fixed caps
};

namespace media {

// One record per (pixel format, frame size) at its highest frame rate for video, one per discrete
// PCM format for audio; caps order kept. Structures that map to nothing are skipped.
std::vector<TMediaType> CapsToMediaTypes(GstCaps *caps);
// The record of one fixed caps structure (as a negotiated connection reports it); false when the
// caps map to nothing.
bool FixedCapsToMediaType(GstCaps *caps, TMediaType &out);
// The caps a record stands for: its own when it carries them, else built from its fields; null
// when the record describes nothing the framework knows.
CapsRef MediaTypeToCaps(const TMediaType &mt);

// The filter object behind a component's IBaseFilter, with what the builder needs to link it.
class FilterObject : public IBaseFilter {
public:
    // Pad that the filter's stream leaves by / enters by; null when it has none (borrowed).
    virtual GstPad *OutputPad() { return nullptr; }
    virtual GstPad *InputPad() { return nullptr; }
    // The writer's inputs are made per stream kind.
    virtual GstPad *RequestInput(bool /*video*/) { return nullptr; }
    // For sources: whether the stream is video, and the caps the source is held to (null: any).
    virtual bool IsVideoSource() const { return false; }
    virtual CapsRef SourceFormat() const { return {}; }
    // The filter's top-level element in the pipeline.
    virtual GstElement *Element() const = 0;
};

// A pin over one of a filter's pads: offers the pad's negotiated type, no stream configuration.
class PadPin : public TPin {
public:
    PadPin(QString name, PadRef pad) : name_(std::move(name)), pad_(std::move(pad)) {}
    QString Name() const override { return name_; }
    std::vector<TMediaType> EnumMediaTypes() const override;
    IAMStreamConfig *AsStreamConfig() override;

private:
    QString name_;
    PadRef pad_;
};

// An element from its factory, named (null name: the framework picks one). Null when missing.
ElementRef MakeElement(const char *factory, const char *name = nullptr);

} // namespace media
