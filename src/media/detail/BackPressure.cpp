// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/BackPressure.h"

namespace media {

static_assert(kPreviewNoTime == GST_CLOCK_TIME_NONE, "the preview's missing time is the framework's");

namespace {

// Once the writer has this much waiting, the preview drops to a few pictures a second, leaving
// the processor to the recording.
constexpr guint64 kWriterBehind = 150 * GST_MSECOND;
constexpr GstClockTime kSlowPreviewInterval = 250 * GST_MSECOND;

} // namespace

bool PreviewPasses(std::uint64_t behind, std::uint64_t pts, std::uint64_t shown)
{
    if (behind < kWriterBehind || pts == kPreviewNoTime)
        return true;
    return !(shown != kPreviewNoTime && pts >= shown && pts - shown < kSlowPreviewInterval);
}

void StopBacklog::restart()
{
    stop_ = kPreviewNoTime;
    dropWaiting_ = pastStop_ = false;
}

void StopBacklog::stopAt(std::uint64_t stopNs, std::uint64_t waitingNs)
{
    stop_ = stopNs;
    dropWaiting_ = waitingNs >= kStopBehindNs;
    pastStop_ = false;
}

bool StopBacklog::passes(std::uint64_t pts)
{
    if (stop_ == kPreviewNoTime)
        return true;
    if (pastStop_)
        return false;
    if (pts == kPreviewNoTime)
        return true; // nothing to place it by: it goes on, as before Stop
    if (pts >= stop_) {
        pastStop_ = true;
        return true;
    }
    return !dropWaiting_;
}

// A probe's own StopBacklog, each queue's frames counted apart.
struct BackPressure::Cut {
    std::mutex lock; // the queue's streaming thread and Stop
    StopBacklog backlog;
};

// What the streaming threads' probes read.
struct BackPressure::Shared {
    std::atomic<GstElement *> writerGauge{nullptr}; // held by queues_
    std::atomic<GstClockTime> previewShown{GST_CLOCK_TIME_NONE};
    std::atomic<bool> abandon{false};
};

BackPressure::BackPressure() : shared_(std::make_shared<Shared>()) {}

gpointer BackPressure::probeData()
{
    return new std::shared_ptr<Shared>(shared_);
}

void BackPressure::releaseProbeData(gpointer data)
{
    delete static_cast<std::shared_ptr<Shared> *>(data);
}

void BackPressure::watchRecordQueue(GstElement *queue, bool video, bool gauge)
{
    PadRef out = PadRef::Take(gst_element_get_static_pad(queue, "src"));
    // Dropping what is still queued once Stop has waited long enough.
    gst_pad_add_probe(out.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &BackPressure::dropWhenAbandoned, probeData(), &BackPressure::releaseProbeData);
    queues_.push_back({ElementRef::Ref(queue), video});
    if (gauge)
        shared_->writerGauge = queue;
}

void BackPressure::watchCompressedBacklog(GstElement *compressedQueue, GstElement *recordQueue)
{
    watchRecordQueue(compressedQueue, true, true);
    watchRecordQueue(recordQueue, true, false);
    for (GstElement *queue : {compressedQueue, recordQueue}) {
        auto cut = std::make_shared<Cut>();
        PadRef out = PadRef::Take(gst_element_get_static_pad(queue, "src"));
        gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &BackPressure::cutAtStop,
                          new std::shared_ptr<Cut>(cut),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Cut> *>(data); });
        cuts_.push_back(cut);
        decodedBranch_.push_back(ElementRef::Ref(queue));
    }
}

void BackPressure::gatePreview(GstElement *previewQueue)
{
    PadRef in = PadRef::Take(gst_element_get_static_pad(previewQueue, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &BackPressure::previewGate, probeData(),
                      &BackPressure::releaseProbeData);
}

void BackPressure::queued(guint64 &video, guint64 &audio) const
{
    video = audio = 0;
    for (const RecordQueue &q : queues_) {
        guint64 t = 0;
        g_object_get(q.queue.get(), "current-level-time", &t, nullptr);
        (q.video ? video : audio) += t;
    }
}

void BackPressure::runStarting()
{
    shared_->abandon = false;
    shared_->previewShown = GST_CLOCK_TIME_NONE;
    for (const auto &cut : cuts_) {
        std::lock_guard<std::mutex> lock(cut->lock);
        cut->backlog.restart();
    }
}

void BackPressure::runStopping(GstClockTime at)
{
    if (!GST_CLOCK_TIME_IS_VALID(at))
        return;
    guint64 waiting = 0;
    for (const ElementRef &q : decodedBranch_) {
        guint64 t = 0;
        g_object_get(q.get(), "current-level-time", &t, nullptr);
        waiting += t;
    }
    for (const auto &cut : cuts_) {
        std::lock_guard<std::mutex> lock(cut->lock);
        cut->backlog.stopAt(at, waiting);
    }
}

void BackPressure::dropQueued(bool on)
{
    shared_->abandon = on;
}

void BackPressure::clear()
{
    shared_->writerGauge = nullptr;
    queues_.clear();
    decodedBranch_.clear();
    cuts_.clear();
}

GstPadProbeReturn BackPressure::dropWhenAbandoned(GstPad *, GstPadProbeInfo *, gpointer shared)
{
    return (*static_cast<std::shared_ptr<Shared> *>(shared))->abandon.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn BackPressure::cutAtStop(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    Cut *cut = static_cast<std::shared_ptr<Cut> *>(data)->get();
    const GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime rt = GST_CLOCK_TIME_NONE;
    if (GstEvent *ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment *seg = nullptr;
        gst_event_parse_segment(ev, &seg);
        if (seg && seg->format == GST_FORMAT_TIME)
            rt = gst_segment_to_running_time(seg, GST_FORMAT_TIME, GST_BUFFER_PTS(b));
        gst_event_unref(ev);
    }
    std::lock_guard<std::mutex> lock(cut->lock);
    return cut->backlog.passes(rt) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn BackPressure::previewGate(GstPad *, GstPadProbeInfo *info, gpointer shared)
{
    Shared *ctx = static_cast<std::shared_ptr<Shared> *>(shared)->get();
    GstElement *gauge = ctx->writerGauge.load();
    if (!gauge)
        return GST_PAD_PROBE_OK;
    // The video capture queue right behind the tee fills first when the writer cannot keep up.
    guint64 behind = 0;
    g_object_get(gauge, "current-level-time", &behind, nullptr);
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (!PreviewPasses(behind, pts, ctx->previewShown.load()))
        return GST_PAD_PROBE_DROP;
    ctx->previewShown = pts;
    return GST_PAD_PROBE_OK;
}

} // namespace media
