// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The capture graph: one graph component and the components linked to it. The graph exists only
// while it is active; every linked component creates its element(s) at activation and loses them
// at deactivation.
//
// Public members below are what the windows use. Everything protected/private is the layer's own.

#include "records/Guids.h"
#include "records/MediaTypes.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace media {
class GraphContext; // the live pipeline, defined inside the layer
class AsfWriterBin;
}

class TFilterGraph;
class TLinkedComponent;

// ---- interfaces handed out by components ----------------------------------------------------

class IAMStreamConfig {
public:
    virtual ~IAMStreamConfig() = default;
    // Restricts the pin to the given media type (a caps filter behind the source). Returns false
    // when the pin cannot take it.
    virtual bool SetFormat(const TMediaType &mt) = 0;
};

class TPin {
public:
    virtual ~TPin() = default;
    virtual QString Name() const = 0;
    // Copies of the media types the pin offers, in the pin's order.
    virtual std::vector<TMediaType> EnumMediaTypes() const = 0;
    // Raises EIntfCastError when the pin has no stream configuration.
    virtual IAMStreamConfig *AsStreamConfig() = 0;
};

class IBaseFilter {
public:
    virtual ~IBaseFilter() = default;
    // The filter's pins in its own order.
    virtual std::vector<std::shared_ptr<TPin>> EnumPins() = 0;
    // The component the filter belongs to.
    virtual TLinkedComponent *Component() = 0;
};

class TPinList {
public:
    explicit TPinList(IBaseFilter *filter);
    int Count() const { return int(pins_.size()); }
    // The pin at position 0; raises EListError when the filter has no pin.
    TPin &First();
    TPin &Items(int i);
    // Lets the pins (and through them the filter) go.
    void Release() { pins_.clear(); }

private:
    std::vector<std::shared_ptr<TPin>> pins_;
};

class ICaptureGraphBuilder2 {
public:
    virtual ~ICaptureGraphBuilder2() = default;
    // Connects the source's output of the category (PIN_CATEGORY_PREVIEW / PIN_CATEGORY_CAPTURE),
    // through the optional intermediate, to the sink. pType may be null (any). Returns false when
    // the stream could not be connected; callers do not examine it.
    virtual bool RenderStream(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                              IBaseFilter *pIntermediate, IBaseFilter *pSink) = 0;
};

// ---- linked components --------------------------------------------------------------------

class TLinkedComponent {
public:
    explicit TLinkedComponent(const QString &name);
    virtual ~TLinkedComponent();
    TLinkedComponent(const TLinkedComponent &) = delete;
    TLinkedComponent &operator=(const TLinkedComponent &) = delete;

    TFilterGraph *FilterGraph() const { return graph_; }
    // Attaches the component to a graph (null detaches). Giving it the graph it has changes nothing.
    void SetFilterGraph(TFilterGraph *graph);
    const QString &ComponentName() const { return name_; }
    void SetComponentName(const QString &name) { name_ = name; }

    // Whether the component's filter exists (the graph is active and the filter could be made).
    bool HasFilter() const { return CurrentFilter() != nullptr; }
    // The filter; raises EIntfCastError("IBaseFilter") when the component has none.
    virtual IBaseFilter *AsBaseFilter();

protected:
    // The filter while it exists, else null.
    virtual IBaseFilter *CurrentFilter() const = 0;
    friend class TFilterGraph;
    // Called by the graph at activation (create, add, configure) and deactivation (wind down,
    // remove, release).
    virtual void CreateFilter(media::GraphContext &ctx) = 0;
    virtual void ReleaseFilter(media::GraphContext &ctx) = 0;
    // For derived destructors: lets the filter go at once when the graph is active.
    void releaseFilterNow();

private:
    QString name_;
    TFilterGraph *graph_ = nullptr;
};

// A reference to a capture device of the device monitor; opaque outside the layer.
struct TDeviceMoniker;
using TMoniker = std::shared_ptr<TDeviceMoniker>;

class TBaseFilter {
public:
    const TMoniker &Moniker() const { return moniker_; }
    void SetMoniker(const TMoniker &m) { moniker_ = m; }

private:
    TMoniker moniker_;
};

struct TFilterPrivate;

// A capture device filter, bound from its stored moniker at every activation.
class TFilter : public TLinkedComponent {
public:
    explicit TFilter(const QString &name, TFilterGraph *graph = nullptr);
    ~TFilter() override;

    TBaseFilter BaseFilter; // the stored moniker; kept across deactivations

    // Says which device could not be opened when the graph is active.
    IBaseFilter *AsBaseFilter() override;

protected:
    IBaseFilter *CurrentFilter() const override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    std::unique_ptr<TFilterPrivate> d;
};

class TBitmap;
struct TSampleGrabberPrivate;

// Converts the preview to 24-bit RGB (video-info) and keeps the latest sample.
class TSampleGrabber : public TLinkedComponent {
public:
    explicit TSampleGrabber(const QString &name, TFilterGraph *graph = nullptr);
    ~TSampleGrabber() override;

    // The accepted media type: video, RGB24, fixed size, no temporal compression, sample size 1,
    // FORMAT_VideoInfo, no format block.
    const TAMMediaType &MediaType() const { return mediaType_; }

    // Copies the current frame into the bitmap and returns true; leaves it untouched and returns
    // false unless the graph is active, the grabber connected with an 88-byte video info format,
    // and a sample has passed since the filter was set up.
    bool GetBitmap(TBitmap &bitmap);

protected:
    IBaseFilter *CurrentFilter() const override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    TAMMediaType mediaType_;
    std::unique_ptr<TSampleGrabberPrivate> d;
};

// ---- the graph ------------------------------------------------------------------------------

// How a device was lost while the graph ran: it reported an error (unplugged, or failing), it
// ended its stream, it stopped delivering (stalled), or it opened but never delivered anything
// (its stream is then a black picture or silence from the start).
enum class TDeviceLoss { Failed = 1, Ended = 2, Stalled = 3, NeverDelivered = 4 };

enum TGraphMode { gmNormal, gmCapture };

struct TFilterGraphPrivate;

class TFilterGraph : public QObject {
    Q_OBJECT
public:
    explicit TFilterGraph(QObject *parent = nullptr);
    ~TFilterGraph() override;

    bool Active() const;
    // true activates, false deactivates; setting the current value does nothing.
    void SetActive(bool active);

    TGraphMode Mode() const { return mode_; }
    // Another mode on an active graph deactivates, changes the mode and activates again.
    void SetMode(TGraphMode mode);

    // Runs the graph (nothing when inactive). Raises EDirectShowException when it cannot run.
    bool Play();
    // Stops a running graph: end-of-stream sent and seen at the sinks (bounded wait), so that a
    // file being written is complete. Nothing when inactive. Raises EDirectShowException on failure.
    bool Stop();
    // Active graph: stop, disconnect everything, remove what connecting added. Inactive: nothing.
    void ClearGraph();

    // The capture graph builder; raises EIntfCastError("ICaptureGraphBuilder2") unless the graph
    // is active in capture mode.
    ICaptureGraphBuilder2 *AsCaptureGraphBuilder2();

    // The linked components, in the order they were attached.
    const std::vector<TLinkedComponent *> &Components() const { return components_; }

    // The live graph, for the layer's own code; null while inactive.
    media::GraphContext *Context() const;

signals:
    // Every notification of the graph, delivered on the UI thread; the application handles none.
    void GraphEvent(int code, const QString &text);
    // The graph was activated (its live pipeline made) or released. UI thread.
    void ActiveChanged(bool active);
    // The writer failed while the graph runs (a full disk, a file size limit, a removed drive): its
    // file has been finished with what reached the disk. `reason` is the system's wording. The
    // graph still runs until it is stopped, and Stop raises the failure once more. UI thread.
    void RecordingFailed(const QString &file, const QString &reason);
    // The free space on the volume being recorded to lasts less than a minute at the rate the
    // file grows (said once per run). UI thread.
    void DiskSpaceLow(const QString &file, int secondsLeft);
    // The file will reach the largest size its file system takes (`limitBytes`, FAT's 4 GiB) in
    // less than a minute at the rate it grows; the recording ends there (said once per run). UI
    // thread.
    void FileSizeLimitNear(const QString &file, int secondsLeft, qint64 limitBytes);
    // A device stopped delivering while the graph runs (`video`: the camera, else the microphone;
    // `atMs`: when, in milliseconds since the run began). Its stream goes on filled (the last
    // picture, silence) until Stop, so that the other device's stream and the file's ending are
    // kept. Said once per device and run; UI thread, while the graph handles its bus.
    void DeviceLost(const QString &device, bool video, TDeviceLoss how, qint64 atMs);
    // Stopping gave up on the storage: the file could not be finished because writes to it do not
    // complete. The graph was released all the same; what was written stays. UI thread.
    void StorageNotAnswering(const QString &file);

private:
    friend class TLinkedComponent;
    void attach(TLinkedComponent *c);
    void detach(TLinkedComponent *c);

    TGraphMode mode_ = gmCapture;
    std::vector<TLinkedComponent *> components_;
    std::unique_ptr<TFilterGraphPrivate> d;
};

// ---- device categories -----------------------------------------------------------------------

struct TFilCatNode {
    QString FriendlyName;
};

// The devices of one category (CLSID_VideoInputDeviceCategory / CLSID_AudioInputDeviceCategory),
// enumerated once when the list is created.
class TSysDevEnum {
public:
    explicit TSysDevEnum(const TGUID &category);
    ~TSysDevEnum();
    int CountFilters() const { return int(nodes_.size()); }
    // Entry i; raises EListError outside the range.
    const TFilCatNode &Filters(int i) const;
    // The moniker of device i; null outside 0..CountFilters-1 or when the device is gone.
    TMoniker GetMoniker(int i) const;

private:
    std::vector<TFilCatNode> nodes_;
    std::vector<TMoniker> monikers_;
};
