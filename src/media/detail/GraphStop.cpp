// SPDX-License-Identifier: GPL-2.0-or-later
// Stopping the graph: the end of the recorded streams, the wait for the writer, and taking the
// pipeline to NULL without letting a device or the storage hold the window.
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/StreamKeeper.h"
#include "media/detail/MediaInternal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace media {

namespace {

// Stop waits for what is queued plus this much; then what is still queued is dropped and the
// file is finished with what has been encoded. The second allowance is for the frames in flight and
// the muxer's closing writes (header and index), which a slow disk may need time for.
constexpr gint64 kEosSlackUs = gint64(500) * G_USEC_PER_SEC / 1000;
constexpr gint64 kEosAbandonUs = gint64(500) * G_USEC_PER_SEC / 1000;
// Stop ends each recorded stream at the moment it was pressed; a stream that has not got there by
// then ends where it is. The writer then has this long for what it still holds. With the two
// above and the one below, Stop is over within 2 s whatever a device or the storage does.
constexpr gint64 kStreamsEndMaxUs = gint64(800) * G_USEC_PER_SEC / 1000;
constexpr gint64 kWriterSlackUs = gint64(300) * G_USEC_PER_SEC / 1000;
// Going to NULL waits for every streaming thread; one stuck in a device or in a write to storage
// that does not answer is given up on after this long.
constexpr gint64 kNullTimeoutUs = gint64(300) * G_USEC_PER_SEC / 1000;

} // namespace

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
        job->cv.wait_for(lock, std::chrono::microseconds(kQuietWaitUs), [&] { return job->done; });
    }
    if (!done())
        waitOnBus(kNullTimeoutUs - kQuietWaitUs, done);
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

gint64 GraphContext::eosTimeoutUs() const
{
    // Whatever waits for the writer still has to be encoded before the end arrives: the longest
    // backlog of one stream, its queues in the graph and in the writer taken together.
    guint64 video = 0, audio = 0;
    auto level = [](GstElement *q) {
        guint64 t = 0;
        g_object_get(q, "current-level-time", &t, nullptr);
        return t;
    };
    for (const RecordQueue &q : recordQueues_)
        (q.video ? video : audio) += level(q.queue.get());
    if (const FilterObject *w = runningWriter()) {
        video += w->QueuedTime(true);
        audio += w->QueuedTime(false);
    }
    return kEosSlackUs + gint64(std::max(video, audio) / GST_USECOND);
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
    const bool ran = running_ || cur >= GST_STATE_PAUSED;
    const bool keeps = ran && !kept_.empty() && runningWriter();
    if (ran) {
        drainBus();
        // Unless the writer itself failed, the end of the stream still completes the file with
        // what was recorded.
        const GstClockTime stoppedAt = gst_element_get_current_running_time(pipeline_.get());
        if (!failure_.fromWriter) {
            eosSeen_ = false;
            writerFinished_ = false;
            const gint64 wait = eosTimeoutUs();
            auto ended = [this, keeps] { return (keeps ? writerFinished_ : eosSeen_) || failure_.fromWriter; };
            if (keeps) {
                // Each recorded stream ends where Stop was pressed, handed to the writer by its
                // keeper: nothing waits for a device to pass the end of the stream on.
                const gint64 streamsEnd = std::min(wait, kStreamsEndMaxUs);
                const gint64 deadline = g_get_monotonic_time() + streamsEnd;
                for (const KeptStream &k : kept_)
                    k.keeper->endAt(stoppedAt, deadline);
                timedOut = !waitOnBus(streamsEnd + kWriterSlackUs, ended);
            } else {
                gst_element_send_event(pipeline_.get(), gst_event_new_eos());
                timedOut = !waitOnBus(wait, ended);
            }
            if (timedOut) {
                // The writer is too slow for its backlog (a starved machine): what is still queued
                // is dropped, the frames being encoded finish, and the file ends there.
                shared_->abandon = true;
                if (FilterObject *w = runningWriter())
                    w->AbandonQueued();
                timedOut = !waitOnBus(kEosAbandonUs, ended);
            }
        }
        // A failed writer is reported as such; the frames after the failure are not "lost" on
        // top of it.
        if (!failure_.fromWriter)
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
    shared_->abandon = false;
    drainBus();
    if (!released && !file.isEmpty()) {
        // Writes that never return: the file stays as far as it got. Said once, as the storage's.
        failure_ = {};
        emit graph_.StorageNotAnswering(file);
        return;
    }
    Failure f = failure_;
    failure_ = {};
    if (f.set)
        throw EGraphFailure(factsOf(TGraphFailureKind::RecordingFailed, f, file));
    if (timedOut && !file.isEmpty())
        throw EGraphFailure(factsOf(TGraphFailureKind::EndTimedOut, f, file));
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
