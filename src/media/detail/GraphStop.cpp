// SPDX-License-Identifier: GPL-2.0-or-later
// Stopping the graph: the end of the recorded streams, the wait for the writer, and taking the
// pipeline to NULL without letting a device or the storage hold the window.
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/StopPolicy.h"
#include "media/detail/StreamKeeper.h"
#include "media/detail/GraphFailure.h"
#include "media/detail/GraphWriter.h"
#include "media/detail/MediaInternal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace media {

static_assert(kStopNoTime == GST_CLOCK_TIME_NONE, "the stop policy's missing time is the framework's");

// A pipeline given up on at Stop, with what its threads may still use, winds down here.
struct GraphContext::NullJob {
    ElementRef pipeline;
    std::vector<std::shared_ptr<StreamKeeper>> keepers;
    std::vector<std::shared_ptr<void>> keep;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void GraphContext::keepUntilGone(std::shared_ptr<void> object)
{
    if (!abandonedJob_)
        return;
    std::lock_guard<std::mutex> lock(abandonedJob_->m);
    if (!abandonedJob_->done)
        abandonedJob_->keep.push_back(std::move(object));
}

bool GraphContext::setNull()
{
    running_ = false;
    for (const KeptStream &k : kept_)
        k.keeper->quit();
    if (abandoned_)
        return false;
    auto job = std::make_shared<NullJob>();
    job->pipeline = pipeline_;
    for (const KeptStream &k : kept_)
        job->keepers.push_back(k.keeper);
    std::thread([job] {
        // A bin stops at the first child that fails its change (a source whose device has gone
        // may refuse to stop), leaving the others running: each of them is taken down then.
        if (gst_element_set_state(job->pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            for (const ElementRef &e : ChildrenOf(job->pipeline.get()))
                gst_element_set_state(e.get(), GST_STATE_NULL);
            gst_element_set_state(job->pipeline.get(), GST_STATE_NULL);
        }
        for (const auto &k : job->keepers)
            k->join();
        std::vector<std::shared_ptr<void>> keep;
        {
            std::lock_guard<std::mutex> lock(job->m);
            job->done = true;
            keep.swap(job->keep);
        }
        job->cv.notify_all();
    }).detach();
    auto done = [&job] {
        std::lock_guard<std::mutex> lock(job->m);
        return job->done;
    };
    {
        // Most of the time the change is over in milliseconds.
        std::unique_lock<std::mutex> lock(job->m);
        job->cv.wait_for(lock, std::chrono::microseconds(StopTimes::kNullQuietUs), [&] { return job->done; });
    }
    if (!done())
        waitOnBus(StopTimes::kNullTimeoutUs - StopTimes::kNullQuietUs, done);
    if (!done()) {
        // A device or the storage does not let its thread go: the pipeline winds down on its own
        // once it does, and nothing here touches it again.
        qCWarning(lcMedia) << "the graph did not stop in time; it is left to wind down";
        abandoned_ = true;
        abandonedJob_ = job;
        parked_.clear();
        return false;
    }
    unparkComponents();
    return true;
}

void GraphContext::writerBacklog(guint64 &video, guint64 &audio) const
{
    // Whatever waits for the writer still has to be encoded before the end arrives: its queues in
    // the graph and in the writer taken together.
    pressure_.queued(video, audio);
    if (const GraphWriter *w = runningWriter()) {
        video += w->QueuedTime(true);
        audio += w->QueuedTime(false);
    }
}

void GraphContext::stop()
{
    // Stop lets the window paint while it waits; a second stop from there (the program told to
    // end meanwhile) leaves the work to the first.
    if (stopping_ || abandoned_)
        return;
    stopping_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{stopping_};
    GstState cur = GST_STATE_NULL;
    gst_element_get_state(pipeline_.get(), &cur, nullptr, 0);
    bool timedOut = false;
    StopSituation situation;
    situation.ran = running_ || cur >= GST_STATE_PAUSED;
    const bool ran = situation.ran;
    if (ran)
        drainBus();
    situation.writerFailed = failure_.fromWriter;
    situation.streamsKept = ran && !kept_.empty() && runningWriter();
    if (ran && !situation.writerFailed)
        writerBacklog(situation.videoBacklogNs, situation.audioBacklogNs);
    const StopPlan plan = PlanStop(situation);
    if (ran) {
        // Unless the writer itself failed, the end of the stream still completes the file with
        // what was recorded.
        const GstClockTime stoppedAt = gst_element_get_current_running_time(pipeline_.get());
        pressure_.runStopping(stoppedAt);
        if (plan.end != StreamsEnd::None) {
            eosSeen_ = false;
            writerFinished_ = false;
            auto ended = [this, &plan] {
                return (plan.waitsForFileFinished ? writerFinished_ : eosSeen_) || failure_.fromWriter;
            };
            if (plan.end == StreamsEnd::ByKeepers) {
                // Each recorded stream ends where Stop was pressed, handed to the writer by its
                // keeper: nothing waits for a device to pass the end of the stream on.
                const gint64 deadline = g_get_monotonic_time() + plan.streamsEndUs;
                for (const KeptStream &k : kept_)
                    k.keeper->endAt(stoppedAt, deadline);
            } else {
                gst_element_send_event(pipeline_.get(), gst_event_new_eos());
            }
            timedOut = !waitOnBus(plan.waitUs, ended);
            if (timedOut) {
                // The writer is too slow for its backlog (a starved machine): what is still queued
                // is dropped, the frames being encoded finish, and the file ends there.
                pressure_.dropQueued(true);
                if (GraphWriter *w = runningWriter())
                    w->AbandonQueued();
                timedOut = !waitOnBus(plan.afterDropUs, ended);
            }
        }
        // A failed writer is reported as such; the frames after the failure are not "lost" on
        // top of it.
        if (plan.countsLostFrames && !failure_.fromWriter)
            recordLostFrames(stoppedAt);
    }
    const QString file = writerFileName();
    if (ran) {
        QString how = QStringLiteral("stopped");
        if (timedOut)
            how += QStringLiteral(", the end of the stream timed out");
        if (failure_.set)
            how += QStringLiteral(", after a failure: ") + failure_.text;
        qCInfo(lcMedia).noquote() << how;
    }
    const bool released = setNull();
    pressure_.dropQueued(false);
    drainBus();
    RunFailure f = failure_;
    failure_ = {};
    switch (ReportOfStop({timedOut, released, f.set, !file.isEmpty()})) {
    case StopReport::None:
        return;
    case StopReport::StorageNotAnswering:
        // Writes that never return: the file stays as far as it got. Said once, as the storage's.
        emit graph_.StorageNotAnswering(file);
        return;
    case StopReport::RecordingFailed:
        throw EGraphFailure(FactsOf(TGraphFailureKind::RecordingFailed, f, file));
    case StopReport::EndTimedOut:
        throw EGraphFailure(FactsOf(TGraphFailureKind::EndTimedOut, f, file));
    }
}

void GraphContext::recordLostFrames(GstClockTime stoppedAt)
{
    for (TLinkedComponent *c : graph_.Components())
        if (FilterObject *fo = filterObjectOf(c))
            if (GST_OBJECT_PARENT(fo->Element()) == GST_OBJECT(pipeline_.get()))
                fo->RunStopped(stoppedAt);
}

void GraphContext::stopQuietly()
{
    try {
        stop();
    } catch (const std::exception &e) {
        qCWarning(lcMedia).noquote() << e.what();
    }
}

} // namespace media
