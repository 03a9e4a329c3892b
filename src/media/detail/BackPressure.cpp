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
}

void BackPressure::dropQueued(bool on)
{
    shared_->abandon = on;
}

void BackPressure::clear()
{
    shared_->writerGauge = nullptr;
    queues_.clear();
}

GstPadProbeReturn BackPressure::dropWhenAbandoned(GstPad *, GstPadProbeInfo *, gpointer shared)
{
    return (*static_cast<std::shared_ptr<Shared> *>(shared))->abandon.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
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
