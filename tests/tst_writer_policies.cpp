// SPDX-License-Identifier: GPL-2.0-or-later
// What the writer decides from timestamps alone: which frames the frame limit keeps and the rate
// it tells the encoder, how many frames were lost on the way in, and where one stream is cut when
// the other has ended; and which pictures the preview shows while the writer is behind. Tables of
// timestamps; the pipelines that use these are tested elsewhere.

#include "media/detail/BackPressure.h"
#include "media/detail/FrameLimit.h"
#include "media/detail/LostFrames.h"
#include "media/detail/MuxFeed.h"

#include <QtTest>

#include <cmath>
#include <vector>

using media::kNoTime;

namespace {
// Milliseconds, as the tables write them, in nanoseconds.
std::uint64_t Ns(double ms)
{
    return std::uint64_t(std::llround(ms * 1e6));
}

// Frame times in ms; "-" is a frame without a timestamp, "|" a new segment.
constexpr double kNone = -1, kRestart = -2;
} // namespace

class TestWriterPolicies : public QObject {
    Q_OBJECT
private slots:
    void frameLimitKeeps_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("d");
        QTest::addColumn<std::vector<double>>("frames");
        QTest::addColumn<std::vector<int>>("kept"); // indices into frames
        const double f30 = 1000.0 / 30;
        QTest::newRow("30 fps at the 30 fps limit")
            << 30 << 1 << std::vector<double>{0, f30, 2 * f30, 3 * f30, 4 * f30} << std::vector<int>{0, 1, 2, 3, 4};
        QTest::newRow("30 fps, each frame up to 6 ms off")
            << 30 << 1 << std::vector<double>{0, 39, 60, 106, 127, 166} << std::vector<int>{0, 1, 2, 3, 4, 5};
        QTest::newRow("10 fps under the limit")
            << 30 << 1 << std::vector<double>{0, 100, 200, 300} << std::vector<int>{0, 1, 2, 3};
        QTest::newRow("5 fps under the limit")
            << 30 << 1 << std::vector<double>{0, 200, 400, 600} << std::vector<int>{0, 1, 2, 3};
        QTest::newRow("60 fps: every other one")
            << 30 << 1 << std::vector<double>{0, f30 / 2, f30, 1.5 * f30, 2 * f30, 2.5 * f30, 3 * f30}
            << std::vector<int>{0, 2, 4, 6};
        QTest::newRow("a quarter frame early is still on time")
            << 30 << 1 << std::vector<double>{0, 25} << std::vector<int>{0, 1};
        QTest::newRow("more than a quarter frame early is dropped")
            << 30 << 1 << std::vector<double>{0, 24, 33.4} << std::vector<int>{0, 2};
        QTest::newRow("a pause is not made up with a burst")
            << 30 << 1 << std::vector<double>{0, 500, 505, 510, 500 + f30} << std::vector<int>{0, 1, 4};
        QTest::newRow("frames without timestamps pass and change nothing")
            << 30 << 1 << std::vector<double>{0, kNone, f30 / 2, kNone, f30} << std::vector<int>{0, 1, 3, 4};
        QTest::newRow("a new segment keeps its first frame")
            << 30 << 1 << std::vector<double>{0, kRestart, 10, 20, 10 + f30} << std::vector<int>{0, 2, 4};
        QTest::newRow("30 fps at a 15 fps limit")
            << 15 << 1 << std::vector<double>{0, f30, 2 * f30, 3 * f30, 4 * f30} << std::vector<int>{0, 2, 4};
        const double ntsc = 1001.0 / 30;
        QTest::newRow("29.97 fps at its own rate")
            << 30000 << 1001 << std::vector<double>{0, ntsc, 2 * ntsc, 3 * ntsc} << std::vector<int>{0, 1, 2, 3};
        QTest::newRow("a rate without frames keeps the last one")
            << 0 << 1 << std::vector<double>{0, f30 / 2, f30} << std::vector<int>{0, 2};
    }
    void frameLimitKeeps()
    {
        QFETCH(int, n);
        QFETCH(int, d);
        QFETCH(std::vector<double>, frames);
        QFETCH(std::vector<int>, kept);
        media::FrameLimit limit;
        limit.setRate(n, d);
        std::vector<int> got;
        int index = 0;
        for (double t : frames) {
            if (t == kRestart) {
                limit.restart();
                ++index;
                continue;
            }
            if (limit.keep(t == kNone ? kNoTime : Ns(t)))
                got.push_back(index);
            ++index;
        }
        QCOMPARE(got, kept);
    }

    void encoderRate_data()
    {
        QTest::addColumn<int>("limitN");
        QTest::addColumn<int>("limitD");
        QTest::addColumn<bool>("hasRate");
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("d");
        QTest::addColumn<bool>("limited"); // told at the limit's rate rather than the camera's
        QTest::newRow("10 fps: the camera's") << 30 << 1 << true << 10 << 1 << false;
        QTest::newRow("30 fps: the camera's") << 30 << 1 << true << 30 << 1 << false;
        QTest::newRow("29.97 fps: the camera's") << 30 << 1 << true << 30000 << 1001 << false;
        QTest::newRow("60 fps: the limit's") << 30 << 1 << true << 60 << 1 << true;
        QTest::newRow("30 fps over a 29.97 limit: the limit's") << 30000 << 1001 << true << 30 << 1 << true;
        QTest::newRow("variable rate: the limit's") << 30 << 1 << true << 0 << 1 << true;
        QTest::newRow("no rate: the limit's") << 30 << 1 << false << 0 << 0 << true;
        QTest::newRow("the largest rate, no overflow") << 30 << 1 << true << 2147483647 << 1 << true;
        QTest::newRow("the smallest rate, no overflow") << 30 << 1 << true << 1 << 2147483647 << false;
    }
    void encoderRate()
    {
        QFETCH(int, limitN);
        QFETCH(int, limitD);
        QFETCH(bool, hasRate);
        QFETCH(int, n);
        QFETCH(int, d);
        QFETCH(bool, limited);
        media::FrameLimit limit;
        limit.setRate(limitN, limitD);
        QCOMPARE(limit.limitsCameraRate(hasRate, n, d), limited);
    }

    void lostFrames_data()
    {
        QTest::addColumn<double>("frameMs"); // the camera's nominal frame duration, 0: not known
        QTest::addColumn<std::vector<double>>("frames");
        QTest::addColumn<double>("untilMs"); // the moment it was stopped, kNone: not given
        QTest::addColumn<int>("lost");
        const double f30 = 1000.0 / 30;
        QTest::newRow("every frame came")
            << f30 << std::vector<double>{0, f30, 2 * f30, 3 * f30} << kNone << 0;
        QTest::newRow("each frame up to 6 ms off")
            << f30 << std::vector<double>{0, 39, 60, 106, 127} << kNone << 0;
        QTest::newRow("one missing")
            << f30 << std::vector<double>{0, f30, 3 * f30} << kNone << 1;
        QTest::newRow("a gap under one and a half frames loses none")
            << f30 << std::vector<double>{0, 49} << kNone << 0;
        QTest::newRow("ten missing in one gap")
            << f30 << std::vector<double>{0, 11 * f30} << kNone << 10;
        QTest::newRow("gaps add up")
            << f30 << std::vector<double>{0, 2 * f30, 5 * f30} << kNone << 3;
        QTest::newRow("what should have come before Stop")
            << f30 << std::vector<double>{0, f30} << 6 * f30 << 4;
        QTest::newRow("Stop right after the last frame")
            << f30 << std::vector<double>{0, f30} << 60.0 << 0;
        QTest::newRow("nothing came before Stop: nothing known lost")
            << f30 << std::vector<double>{} << 1000.0 << 0;
        QTest::newRow("rate not known: nothing counted")
            << 0.0 << std::vector<double>{0, 1000} << 2000.0 << 0;
        QTest::newRow("frames without timestamps are not gaps")
            << f30 << std::vector<double>{0, kNone, f30, kNone, 2 * f30} << kNone << 0;
        QTest::newRow("a new run starts from nothing")
            << f30 << std::vector<double>{0, 10 * f30, kRestart, 1000, 1000 + f30} << kNone << 0;
        QTest::newRow("10 fps, one missing")
            << 100.0 << std::vector<double>{0, 100, 300} << kNone << 1;
    }
    void lostFrames()
    {
        QFETCH(double, frameMs);
        QFETCH(std::vector<double>, frames);
        QFETCH(double, untilMs);
        QFETCH(int, lost);
        media::LostFrames count;
        count.setFrameDuration(frameMs > 0 ? Ns(frameMs) : kNoTime);
        for (double t : frames) {
            if (t == kRestart)
                count.restart();
            else
                count.frame(t == kNone ? kNoTime : Ns(t));
        }
        QCOMPARE(count.lost(untilMs == kNone ? kNoTime : Ns(untilMs)), std::uint64_t(lost));
    }

    // One line of events per row: "v 0 33 +" a video buffer at 0 ms lasting 33 ms that goes on
    // ("-": cut), "a ..." the same for audio, "- " for no timestamp or duration, "v end" the end of
    // the video stream, "v start" a new video stream.
    void streamEnds_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<int>("videoBuffers");
        QTest::addColumn<int>("audioBuffers");
        QTest::newRow("audio cut where the pictures end")
            << "v 0 33 +; v 33 33 +; v end; a 0 20 +; a 60 20 +; a 66 20 -; a 80 20 -" << 2 << 2;
        QTest::newRow("pictures cut where the sound ends")
            << "a 0 500 +; a end; v 0 33 +; v 466 33 +; v 500 33 -" << 2 << 1;
        QTest::newRow("nothing cut while both run")
            << "v 0 33 +; a 0 20 +; a 1000 20 +; v 2000 33 +" << 2 << 2;
        QTest::newRow("no duration: the end is the last timestamp")
            << "v 0 - +; v 33 - +; v end; a 32 20 +; a 33 20 -" << 2 << 1;
        QTest::newRow("a buffer without a timestamp is not cut")
            << "v 0 33 +; v end; a - - +; a 100 20 -" << 1 << 1;
        QTest::newRow("a stream that ends before any buffer cuts nothing")
            << "v end; a 0 20 +; a 5000 20 +" << 0 << 2;
        QTest::newRow("a new stream forgets the old end")
            << "v 0 33 +; v end; a 100 20 -; v start; a 120 20 +" << 1 << 1;
    }
    void streamEnds()
    {
        QFETCH(QString, events);
        QFETCH(int, videoBuffers);
        QFETCH(int, audioBuffers);
        media::MuxFeed video, audio;
        media::MuxFeed::Pair(video, audio);
        const QStringList list = events.split(QLatin1Char(';'));
        for (const QString &event : list) {
            const QStringList f = event.simplified().split(QLatin1Char(' '));
            media::MuxFeed &feed = f.at(0) == QLatin1String("v") ? video : audio;
            if (f.at(1) == QLatin1String("end")) {
                feed.ended();
                continue;
            }
            if (f.at(1) == QLatin1String("start")) {
                feed.started();
                continue;
            }
            auto time = [](const QString &s) { return s == QLatin1String("-") ? kNoTime : Ns(s.toDouble()); };
            QCOMPARE(feed.pass(time(f.at(1)), time(f.at(2))), f.at(3) == QLatin1String("+"));
        }
        QCOMPARE(video.buffers(), std::uint64_t(videoBuffers));
        QCOMPARE(audio.buffers(), std::uint64_t(audioBuffers));
    }

    // Each picture: how far behind the writer is and the picture's time, in ms (kNone: no time).
    void previewWhileWriterBehind_data()
    {
        using Pictures = std::vector<std::pair<double, double>>;
        QTest::addColumn<Pictures>("pictures");
        QTest::addColumn<std::vector<int>>("shown"); // indices into pictures
        const double f30 = 1000.0 / 30;
        Pictures upToDate, behind, atThreshold, underThreshold, catchingUp, untimed, backwards;
        for (int i = 0; i <= 16; ++i) {
            upToDate.push_back({0, i * f30});
            behind.push_back({200, i * f30});
            atThreshold.push_back({150, i * f30});
            underThreshold.push_back({149.9, i * f30});
            catchingUp.push_back({i < 9 ? 400.0 : 20.0, i * f30});
        }
        untimed = {{300, 0}, {300, kNone}, {300, 10}, {300, 20}, {300, kNone}};
        backwards = {{300, 1000}, {300, 1100}, {300, 40}, {300, 100}, {300, 300}};
        QTest::newRow("the writer keeps up: every picture")
            << upToDate << std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        QTest::newRow("the writer behind: one picture in 250 ms") << behind << std::vector<int>{0, 8, 16};
        QTest::newRow("exactly 150 ms behind counts as behind") << atThreshold << std::vector<int>{0, 8, 16};
        QTest::newRow("just under 150 ms: every picture")
            << underThreshold << std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        QTest::newRow("the writer catches up: every picture again")
            << catchingUp << std::vector<int>{0, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // A picture without a time leaves nothing to measure the next one against.
        QTest::newRow("pictures without a time are shown, and the one after them")
            << untimed << std::vector<int>{0, 1, 2, 4};
        QTest::newRow("a picture before the last one shown (a new segment) is shown")
            << backwards << std::vector<int>{0, 2, 4};
    }
    void previewWhileWriterBehind()
    {
        using Pictures = std::vector<std::pair<double, double>>;
        QFETCH(Pictures, pictures);
        QFETCH(std::vector<int>, shown);
        std::uint64_t last = media::kPreviewNoTime;
        std::vector<int> got;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::uint64_t pts = pictures[i].second == kNone ? media::kPreviewNoTime : Ns(pictures[i].second);
            if (media::PreviewPasses(Ns(pictures[i].first), pts, last)) {
                last = pts;
                got.push_back(int(i));
            }
        }
        QCOMPARE(got, shown);
    }

    // Stop at 1000 ms with frames of the camera not yet at the encoder: with less than 100 ms of
    // them waiting (the encoder keeping up) they follow, with more they are dropped; the first frame
    // at or past Stop goes on either way (it ends the stream) and nothing after it.
    void backlogAtStop_data()
    {
        QTest::addColumn<double>("stop");    // kNone: Stop not pressed
        QTest::addColumn<double>("waiting"); // ms waiting when Stop was pressed
        QTest::addColumn<std::vector<double>>("frames");
        QTest::addColumn<std::vector<int>>("passed"); // indices into frames
        const double f30 = 1000.0 / 30;
        std::vector<double> backlog;
        for (int i = 0; i < 36; ++i)
            backlog.push_back(i * f30); // 0 .. 1167 ms: Stop at the 31st
        QTest::newRow("before Stop: every frame")
            << kNone << 900.0 << std::vector<double>{0, 33, 67, 1100, 1133} << std::vector<int>{0, 1, 2, 3, 4};
        QTest::newRow("keeping up: every frame to Stop, and the first past it")
            << 1000.0 << 99.9 << backlog
            << std::vector<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
        QTest::newRow("behind: only the first frame past Stop") << 1000.0 << 100.0 << backlog << std::vector<int>{30};
        QTest::newRow("exactly at Stop counts as past it")
            << 1000.0 << 0.0 << std::vector<double>{967, 1000, 1033} << std::vector<int>{0, 1};
        // Frames without a time cannot be placed: they go on, and do not end the cut.
        QTest::newRow("frames without a time go on")
            << 1000.0 << 500.0 << std::vector<double>{kNone, 100, kNone, 1033, kNone} << std::vector<int>{0, 2, 3};
    }
    void backlogAtStop()
    {
        QFETCH(double, stop);
        QFETCH(double, waiting);
        QFETCH(std::vector<double>, frames);
        QFETCH(std::vector<int>, passed);
        media::StopBacklog backlog;
        // A cut of an earlier run is forgotten.
        backlog.stopAt(Ns(1000), Ns(500));
        QVERIFY(!backlog.passes(Ns(500)));
        backlog.restart();
        if (stop != kNone)
            backlog.stopAt(Ns(stop), Ns(waiting));
        std::vector<int> got;
        for (size_t i = 0; i < frames.size(); ++i)
            if (backlog.passes(frames[i] == kNone ? media::kPreviewNoTime : Ns(frames[i])))
                got.push_back(int(i));
        QCOMPARE(got, passed);
    }
};

QTEST_APPLESS_MAIN(TestWriterPolicies)
#include "tst_writer_policies.moc"
