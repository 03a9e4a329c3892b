// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the live graph behind an active TFilterGraph — the pipeline, its
// bus read on the UI thread, the capture graph builder and what the builder added. Its parts:
// GraphContext.cpp (components in the pipeline, running), CaptureGraphBuilder.cpp (linking the
// streams), GraphBus.cpp (the bus, and the notifications and failures it brings), GraphStop.cpp
// (stopping, after StopPolicy's decisions), BackPressure (the writer's queues and the preview's
// gate). It knows a writer only through GraphWriter.

#include "media/FilterGraph.h"
#include "media/detail/GstHandle.h"
#include "media/detail/BackPressure.h"
#include "media/detail/GraphFailure.h"
#include "records/MediaErrors.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace media {

class CaptureGraphBuilder;
class FilterObject;
class GraphWriter;
class StreamKeeper;

class GraphContext {
public:
    explicit GraphContext(TFilterGraph &graph);
    ~GraphContext(); // the pipeline must be in NULL state by then
    GraphContext(const GraphContext &) = delete;
    GraphContext &operator=(const GraphContext &) = delete;

    GstElement *pipeline() const { return pipeline_.get(); }
    TFilterGraph &graph() const { return graph_; }

    // Adds a component's element under its name (the framework names it when the name is empty or
    // taken). The pipeline holds it from then on; false when it could not be added.
    bool addComponentElement(GstElement *element, const QString &name);
    // Takes a component's element out again (state NULL first).
    void removeComponentElement(GstElement *element);

    // Bus notifications: delivered to the UI thread and forwarded as GraphEvent.
    void subscribe();
    void unsubscribe();
    // Handles every pending bus message now (UI thread); returns how many.
    int drainBus();

    // Running and stopping; both raise EGraphFailure on failure.
    void play();
    void stop();
    // Stop, unlink every element, drop what the builder added.
    void clear();
    // Used at deactivation: like stop, but reports instead of raising.
    void stopQuietly();

    ICaptureGraphBuilder2 *builder();

    // The queues in front of the writer and the preview's gate (see BackPressure).
    BackPressure &backPressure() { return pressure_; }
    // A queue in front of the writer whose stream is kept going when `source`'s device is lost.
    void keepStream(GstElement *queue, GstPad *writerPad, bool video, FilterObject &source);

    // A writer (see GraphWriter) registers itself while its element is in the pipeline.
    void addWriter(GraphWriter &writer);
    void removeWriter(GraphWriter &writer);
    // The registered writer `object` is or belongs to; null when it is none's.
    GraphWriter *writerOf(GstObject *object) const;

    // True once stopping gave up on the pipeline (a device or the storage does not answer): it is
    // left to wind down on a thread of its own, and its elements must not be touched any more.
    bool abandoned() const { return abandoned_; }
    // Keeps an object that the abandoned pipeline's threads may still use until the pipeline is
    // gone (a filter released while the pipeline is abandoned).
    void keepUntilGone(std::shared_ptr<void> object);

private:
    void handleMessage(GstMessage *msg);
    // The file of a writer that takes part in the run (empty when none does).
    QString writerFileName() const;
    // Waits on the bus (handling messages) until `until` returns true or the deadline passes.
    bool waitOnBus(gint64 timeoutUs, const std::function<bool()> &until);
    // Waits shorter than this do not turn the event loop; longer ones let the window paint and its
    // log update while the graph starts or stops.
    static constexpr gint64 kQuietWaitUs = gint64(100) * G_USEC_PER_SEC / 1000;
    // To NULL, on a thread of its own, waited for at most kNullTimeoutUs; false when the pipeline
    // was given up on (abandoned()).
    bool setNull();
    // Components nothing is connected to sit out a run outside the pipeline.
    void parkUnlinkedComponents();
    void unparkComponents();
    // What still waits to be encoded in front of the writer and inside it, per stream (ns).
    void writerBacklog(guint64 &video, guint64 &audio) const;
    // The writer that writes the file in this run; null when none takes part.
    GraphWriter *runningWriter() const;
    // Tells the filters of the run that it stopped (the writer counts the frames lost up to then).
    void recordLostFrames(GstClockTime stoppedAt);
    struct KeptStream {
        std::shared_ptr<StreamKeeper> keeper;
        FilterObject *source; // while the graph is active
        QString device;
    };
    struct NullJob;
    // The device filter `object` belongs to (null when it is not part of one).
    FilterObject *deviceOf(GstObject *object) const;
    void handleDeviceError(GstMessage *msg);
    void handleDeviceLost(GstMessage *msg);

    TFilterGraph &graph_;
    ElementRef pipeline_;
    BusRef bus_;
    std::unique_ptr<QObject> watcher_;
    std::unique_ptr<CaptureGraphBuilder> builder_;
    std::vector<ElementRef> parked_;
    RunFailure failure_;
    bool eosSeen_ = false;
    bool running_ = false;
    BackPressure pressure_;
    std::vector<GraphWriter *> writers_;
    std::vector<KeptStream> kept_;
    bool writerFinished_ = false;
    bool stopping_ = false;
    bool abandoned_ = false;
    std::shared_ptr<NullJob> abandonedJob_;
};

// Shared by the graph's parts: the filter object behind a component (null when it has none), and
// taking every link of an element away.
FilterObject *filterObjectOf(TLinkedComponent *c);
void unlinkAllPads(GstElement *e);

} // namespace media
