// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what stands behind monikers, and the filter objects that
// components hand out.

#include "media/FilterGraph.h"
#include "media/detail/GstHandle.h"
#include "media/detail/MediaCaps.h"
#include "records/MediaTypes.h"

#include <QString>
#include <vector>

struct TDeviceMoniker {
    media::DeviceRef device;
    QString displayName;
    QString deviceClass; // "Video/Source", "Audio/Source"
    bool IsVideo() const { return deviceClass.contains(QLatin1String("Video")); }
};

namespace media {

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
    // For capture devices: the name the device is listed under (empty for other filters).
    virtual QString DeviceName() const { return {}; }
    virtual CapsRef SourceFormat() const { return {}; }
    // The filter's top-level element in the pipeline.
    virtual GstElement *Element() const = 0;

    // (A filter that writes the recording's file registers itself with the graph: GraphWriter.)
    // Called on every filter when a run starts, and when it stopped at the given running time.
    virtual void RunStarting() {}
    virtual void RunStopped(GstClockTime /*stoppedAt*/) {}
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

} // namespace media
