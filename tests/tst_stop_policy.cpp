// SPDX-License-Identifier: GPL-2.0-or-later
// What Stop decides from the state of the run: how each recorded stream is ended, how long Stop
// waits for the file's end, when it drops the backlog, whether frames are counted as lost, what it
// reports, and when a keeper hands its stream's end to the writer. Tables of states; the pipelines
// that act on these are tested in the recording, device-fault and storage-fault suites.

#include "media/detail/StopPolicy.h"

#include <QtTest>

using media::KeptStreamAtStop;
using media::kStopNoTime;
using media::StopOutcome;
using media::StopPlan;
using media::StopReport;
using media::StopSituation;
using media::StreamsEnd;

Q_DECLARE_METATYPE(StreamsEnd)
Q_DECLARE_METATYPE(StopReport)

namespace {
constexpr std::uint64_t kMs = 1'000'000; // ns
constexpr std::int64_t kMsUs = 1'000;    // us
} // namespace

class TestStopPolicy : public QObject {
    Q_OBJECT
private slots:
    void plan_data()
    {
        QTest::addColumn<bool>("ran");
        QTest::addColumn<bool>("writerFailed");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("videoMs"); // backlog
        QTest::addColumn<int>("audioMs");
        QTest::addColumn<StreamsEnd>("end");
        QTest::addColumn<int>("streamsEndMs");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("fileFinished"); // waits for the writer's word rather than the pipeline's end
        QTest::addColumn<int>("afterDropMs");
        QTest::addColumn<bool>("countsLost");
        QTest::newRow("never ran: nothing to end, nothing lost")
            << false << false << true << 0 << 0 << StreamsEnd::None << 0 << 0 << false << 0 << false;
        QTest::newRow("never ran, even with a backlog reported")
            << false << false << false << 400 << 400 << StreamsEnd::None << 0 << 0 << false << 0 << false;
        QTest::newRow("the writer failed: its file is finished, no wait, no frames lost on top")
            << true << true << true << 300 << 100 << StreamsEnd::None << 0 << 0 << false << 0 << false;
        QTest::newRow("no keepers (preview only): the end of the stream, the slack only")
            << true << false << false << 0 << 0 << StreamsEnd::ByEos << 0 << 500 << false << 500 << true;
        QTest::newRow("no keepers: the longer backlog of the two streams is waited for")
            << true << false << false << 1200 << 300 << StreamsEnd::ByEos << 0 << 1700 << false << 500 << true;
        QTest::newRow("no keepers: sound that waits longer than the pictures")
            << true << false << false << 100 << 2000 << StreamsEnd::ByEos << 0 << 2500 << false << 500 << true;
        QTest::newRow("keepers, nothing queued: streams end within the slack")
            << true << false << true << 0 << 0 << StreamsEnd::ByKeepers << 500 << 800 << true << 500 << true;
        QTest::newRow("keepers, a short backlog: the streams have it and the slack")
            << true << false << true << 200 << 50 << StreamsEnd::ByKeepers << 700 << 1000 << true << 500 << true;
        QTest::newRow("keepers, a long backlog: the streams' time is capped")
            << true << false << true << 5000 << 10000 << StreamsEnd::ByKeepers << 800 << 1100 << true << 500 << true;
        QTest::newRow("keepers, exactly at the cap")
            << true << false << true << 300 << 0 << StreamsEnd::ByKeepers << 800 << 1100 << true << 500 << true;
    }
    void plan()
    {
        QFETCH(bool, ran);
        QFETCH(bool, writerFailed);
        QFETCH(bool, kept);
        QFETCH(int, videoMs);
        QFETCH(int, audioMs);
        StopSituation s;
        s.ran = ran;
        s.writerFailed = writerFailed;
        s.streamsKept = kept;
        s.videoBacklogNs = std::uint64_t(videoMs) * kMs;
        s.audioBacklogNs = std::uint64_t(audioMs) * kMs;
        const StopPlan p = media::PlanStop(s);
        QTEST(p.end, "end");
        QTEST(int(p.streamsEndUs / kMsUs), "streamsEndMs");
        QTEST(int(p.waitUs / kMsUs), "waitMs");
        QTEST(p.waitsForFileFinished, "fileFinished");
        QTEST(int(p.afterDropUs / kMsUs), "afterDropMs");
        QTEST(p.countsLostFrames, "countsLost");
    }

    // With keepers, no backlog makes Stop wait past its bound: the streams' time, the writer's
    // slack, the wait after dropping the backlog and going to NULL together.
    void keptStopIsBounded()
    {
        for (const std::uint64_t backlogMs : {std::uint64_t(0), std::uint64_t(299), std::uint64_t(300),
                                              std::uint64_t(60'000), std::uint64_t(1) << 40}) {
            StopSituation s;
            s.ran = true;
            s.streamsKept = true;
            s.videoBacklogNs = backlogMs * kMs;
            s.audioBacklogNs = backlogMs * kMs / 2;
            const StopPlan p = media::PlanStop(s);
            QVERIFY2(p.waitUs + p.afterDropUs + media::StopTimes::kNullTimeoutUs <= media::kStopBoundUs,
                     qPrintable(QStringLiteral("backlog %1 ms").arg(backlogMs)));
            QVERIFY(p.streamsEndUs <= p.waitUs);
        }
        QVERIFY(media::kStopBoundUs <= 2'000'000);
    }

    void keptStreamEnds_data()
    {
        QTest::addColumn<qulonglong>("endAtMs"); // kStopNoTime: Stop not pressed
        QTest::addColumn<bool>("lost");
        QTest::addColumn<bool>("pastDeadline");
        QTest::addColumn<bool>("canFill");
        QTest::addColumn<qulonglong>("filledToMs");
        QTest::addColumn<bool>("ends");
        const qulonglong none = kStopNoTime;
        QTest::newRow("before Stop, a delivering device") << none << false << false << true << none << false;
        QTest::newRow("before Stop, even past any deadline") << none << false << true << true << none << false;
        QTest::newRow("before Stop, a lost device is filled on") << none << true << false << true << qulonglong(900) << false;
        QTest::newRow("delivering, not yet at Stop: waits for its buffer at Stop")
            << qulonglong(5000) << false << false << true << none << false;
        QTest::newRow("delivering, past the deadline: ends where it is")
            << qulonglong(5000) << false << true << true << none << true;
        QTest::newRow("lost, filled short of Stop: fills on") << qulonglong(5000) << true << false << true << qulonglong(4980) << false;
        QTest::newRow("lost, filled up to Stop") << qulonglong(5000) << true << false << true << qulonglong(5000) << true;
        QTest::newRow("lost, filled past Stop (last buffer)") << qulonglong(5000) << true << false << true << qulonglong(5020) << true;
        QTest::newRow("lost, cannot be filled (no picture yet)") << qulonglong(5000) << true << false << false << qulonglong(1000) << true;
        QTest::newRow("lost, nothing to fill from") << qulonglong(5000) << true << false << true << none << true;
        QTest::newRow("lost, the deadline passed while filling") << qulonglong(5000) << true << true << true << qulonglong(3000) << true;
    }
    void keptStreamEnds()
    {
        QFETCH(qulonglong, endAtMs);
        QFETCH(bool, lost);
        QFETCH(bool, pastDeadline);
        QFETCH(bool, canFill);
        QFETCH(qulonglong, filledToMs);
        const auto ns = [](qulonglong ms) { return ms == kStopNoTime ? kStopNoTime : std::uint64_t(ms) * kMs; };
        const KeptStreamAtStop k{ns(endAtMs), lost, pastDeadline, canFill, ns(filledToMs)};
        QTEST(media::KeptStreamEnds(k), "ends");
    }

    void bufferPastStop_data()
    {
        QTest::addColumn<qulonglong>("bufferNs");
        QTest::addColumn<qulonglong>("endAtNs");
        QTest::addColumn<bool>("past");
        const qulonglong none = kStopNoTime;
        QTest::newRow("before Stop is pressed") << qulonglong(10 * kMs) << none << false;
        QTest::newRow("a buffer before the moment") << qulonglong(4999 * kMs) << qulonglong(5000 * kMs) << false;
        QTest::newRow("one nanosecond before") << qulonglong(5000 * kMs - 1) << qulonglong(5000 * kMs) << false;
        QTest::newRow("a buffer at the moment") << qulonglong(5000 * kMs) << qulonglong(5000 * kMs) << true;
        QTest::newRow("a buffer after it") << qulonglong(5001 * kMs) << qulonglong(5000 * kMs) << true;
        QTest::newRow("a buffer without a time passes") << none << qulonglong(5000 * kMs) << false;
        QTest::newRow("Stop at the very start") << qulonglong(0) << qulonglong(0) << true;
    }
    void bufferPastStop()
    {
        QFETCH(qulonglong, bufferNs);
        QFETCH(qulonglong, endAtNs);
        QTEST(media::BufferPastStop(bufferNs, endAtNs), "past");
    }

    void report_data()
    {
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("writesFile");
        QTest::addColumn<StopReport>("report");
        QTest::newRow("a clean stop") << false << true << false << true << StopReport::None;
        QTest::newRow("a clean stop of the preview") << false << true << false << false << StopReport::None;
        QTest::newRow("the end timed out") << true << true << false << true << StopReport::EndTimedOut;
        QTest::newRow("the preview's end timed out: no file to speak of")
            << true << true << false << false << StopReport::None;
        QTest::newRow("a failure during the run") << false << true << true << true << StopReport::RecordingFailed;
        QTest::newRow("a failure outweighs the timeout") << true << true << true << true << StopReport::RecordingFailed;
        QTest::newRow("a failure without a file") << false << true << true << false << StopReport::RecordingFailed;
        QTest::newRow("the storage holds a thread: said once, as the storage's")
            << true << false << true << true << StopReport::StorageNotAnswering;
        QTest::newRow("the storage holds a thread after a clean end")
            << false << false << false << true << StopReport::StorageNotAnswering;
        QTest::newRow("a device holds a thread, preview only: nothing to say")
            << false << false << false << false << StopReport::None;
        QTest::newRow("a device holds a thread after a failure, preview only")
            << false << false << true << false << StopReport::RecordingFailed;
    }
    void report()
    {
        QFETCH(bool, timedOut);
        QFETCH(bool, released);
        QFETCH(bool, failed);
        QFETCH(bool, writesFile);
        QTEST(media::ReportOfStop(StopOutcome{timedOut, released, failed, writesFile}), "report");
    }
};

QTEST_GUILESS_MAIN(TestStopPolicy)
#include "tst_stop_policy.moc"
