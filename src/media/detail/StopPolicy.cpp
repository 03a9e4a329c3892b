// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/StopPolicy.h"

#include <algorithm>

namespace media {

StopPlan PlanStop(const StopSituation &s)
{
    StopPlan plan;
    if (!s.ran || s.writerFailed)
        return plan;
    // Whatever waits for the writer still has to be encoded before the end arrives: the longest
    // backlog of one stream.
    const std::int64_t backlogUs = std::int64_t(std::max(s.videoBacklogNs, s.audioBacklogNs) / 1000);
    const std::int64_t wait = StopTimes::kEosSlackUs + backlogUs;
    if (s.streamsKept) {
        plan.end = StreamsEnd::ByKeepers;
        plan.streamsEndUs = std::min(wait, StopTimes::kStreamsEndMaxUs);
        plan.waitUs = plan.streamsEndUs + StopTimes::kWriterSlackUs;
        plan.waitsForFileFinished = true;
    } else {
        plan.end = StreamsEnd::ByEos;
        plan.waitUs = wait;
    }
    plan.afterDropUs = StopTimes::kAfterDropUs;
    plan.countsLostFrames = true;
    return plan;
}

bool KeptStreamEnds(const KeptStreamAtStop &k)
{
    if (k.endAtNs == kStopNoTime)
        return false;
    if (!k.deviceLost)
        return k.pastDeadline;
    return !k.canFill || k.filledToNs == kStopNoTime || k.filledToNs >= k.endAtNs || k.pastDeadline;
}

bool BufferPastStop(std::uint64_t bufferNs, std::uint64_t endAtNs)
{
    return endAtNs != kStopNoTime && bufferNs != kStopNoTime && bufferNs >= endAtNs;
}

StopReport ReportOfStop(const StopOutcome &o)
{
    if (!o.released && o.writesFile)
        return StopReport::StorageNotAnswering;
    if (o.failed)
        return StopReport::RecordingFailed;
    if (o.timedOut && o.writesFile)
        return StopReport::EndTimedOut;
    return StopReport::None;
}

} // namespace media
