// SPDX-License-Identifier: GPL-2.0-or-later
// Back-pressure: the queues in front of the writer, what Stop drops of them when it gives up
// waiting, and the preview slowed down while the writer is behind.
#include "media/detail/GraphContext.h"

namespace media {

namespace {

// Once the writer has this much waiting, the preview drops to a few pictures a second, leaving
// the processor to the recording.
constexpr guint64 kWriterBehind = 150 * GST_MSECOND;
constexpr GstClockTime kSlowPreviewInterval = 250 * GST_MSECOND;

} // namespace

gpointer GraphContext::probeData()
{
    return new std::shared_ptr<Shared>(shared_);
}

void GraphContext::releaseProbeData(gpointer data)
{
    delete static_cast<std::shared_ptr<Shared> *>(data);
}

void GraphContext::watchRecordQueue(GstElement *queue, bool video, bool gauge)
{
    PadRef out = PadRef::Take(gst_element_get_static_pad(queue, "src"));
    // Dropping what is still queued once Stop has waited long enough (see stop()).
    gst_pad_add_probe(out.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &GraphContext::dropWhenAbandoned, probeData(), &GraphContext::releaseProbeData);
    recordQueues_.push_back({ElementRef::Ref(queue), video});
    if (gauge)
        shared_->writerGauge = queue;
}

GstPadProbeReturn GraphContext::dropWhenAbandoned(GstPad *, GstPadProbeInfo *, gpointer shared)
{
    return (*static_cast<std::shared_ptr<Shared> *>(shared))->abandon.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn GraphContext::previewGate(GstPad *, GstPadProbeInfo *info, gpointer shared)
{
    Shared *ctx = static_cast<std::shared_ptr<Shared> *>(shared)->get();
    GstElement *gauge = ctx->writerGauge.load();
    if (!gauge)
        return GST_PAD_PROBE_OK;
    // The video capture queue right behind the tee fills first when the writer cannot keep up.
    guint64 behind = 0;
    g_object_get(gauge, "current-level-time", &behind, nullptr);
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (behind < kWriterBehind || !GST_CLOCK_TIME_IS_VALID(pts)) {
        ctx->previewShown = pts;
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime shown = ctx->previewShown.load();
    if (GST_CLOCK_TIME_IS_VALID(shown) && pts >= shown && pts - shown < kSlowPreviewInterval)
        return GST_PAD_PROBE_DROP;
    ctx->previewShown = pts;
    return GST_PAD_PROBE_OK;
}

} // namespace media
