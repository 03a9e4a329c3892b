// SPDX-License-Identifier: GPL-2.0-or-later
// Recording through the capture graph into the WMV writer, checked by reading the file back.

#include "media_rig.h"

#include "Discover.h"
#include "records/MediaErrors.h"
#include "windows/ErrorTexts.h"
#include "media/detail/GraphContext.h"
#include "media/detail/JpegDecoder.h"
#include "media/virtual/VirtualDevices.h"

#include <algorithm>
#include <atomic>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <gst/gst.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using mediatest::Rig;

namespace {

// Camera and microphone into the writer, with the preview, as a recording connects them.
void connectRecording(Rig &rig, const QString &file)
{
    QVERIFY(rig.ChooseCamera());
    QVERIFY(rig.ChooseMicrophone());
    rig.graph.SetActive(true);
    rig.ASFWriter1.SetFileName(file);
    QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
    TPinList audioPins(rig.AudioFilter.AsBaseFilter());
    TEnumMediaType audio;
    audio.Assign(audioPins.First());
    QVERIFY(audioPins.First().AsStreamConfig()->SetFormat(audio.Items(2))); // 44100 Hz stereo
    QVERIFY(rig.RenderPreview());
    QVERIFY(rig.RenderCapture());
}

} // namespace

class TstMediaWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *e : {"asfmux", "avenc_wmv2", "avenc_wmav2"}) {
            GstElementFactory *f = gst_element_factory_find(e);
            if (!f)
                QSKIP(qPrintable(QStringLiteral("element %1 is not installed").arg(e)));
            gst_object_unref(f);
        }
    }
    void init() { virtualdev::ResetDefaults(); }

    void recordsCameraAndMicrophone()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("two seconds.wmv");
        Rig rig;
        connectRecording(rig, file);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFile::exists(file)); // not before the graph runs
        // The file covers at least the time between Play returning and Stop being called, and at
        // most the time from calling Play to Stop returning; a slow machine widens the window
        // without making either bound wrong.
        QElapsedTimer outer;
        outer.start();
        rig.graph.Play();
        QElapsedTimer inner;
        inner.start();
        QTest::qWait(2000);
        const double shortest = inner.elapsed() / 1000.0;
        rig.graph.Stop();
        const double longest = outer.elapsed() / 1000.0;
        rig.graph.SetActive(false);

        const testapp::MediaFileInfo info = testapp::Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY2(info.videoCaps.contains("video/x-wmv") && info.videoCaps.contains("wmvversion=(int)2"),
                 qPrintable(info.videoCaps));
        QVERIFY2(info.audioCaps.contains("audio/x-wma") && info.audioCaps.contains("wmaversion=(int)2"),
                 qPrintable(info.audioCaps));
        QVERIFY2(info.durationS >= shortest - 0.1 && info.durationS <= longest + 0.1,
                 qPrintable(QStringLiteral("file %1 s, recorded %2 to %3 s").arg(info.durationS).arg(shortest).arg(longest)));
    }

    // Deactivating a running graph (as closing the window does) still completes the file.
    void deactivationCompletesTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("closed.wmv");
        Rig rig;
        connectRecording(rig, file);
        if (QTest::currentTestFailed())
            return;
        rig.graph.Play();
        QTest::qWait(1000);
        rig.graph.SetActive(false);
        const testapp::MediaFileInfo info = testapp::Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY(info.durationS > 0.8);
    }

    void fileNameGivenWhileActive()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.wmv");
        const QString second = dir.filePath("second.wmv");
        Rig rig;
        rig.ASFWriter1.SetFileName(first);
        connectRecording(rig, second); // the name changes after activation
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rig.ASFWriter1.FileName(), second);
        rig.graph.Play();
        QTest::qWait(500);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QVERIFY(!QFile::exists(first));
        QVERIFY(QFileInfo(second).size() > 0);
    }

    // A name given while recording is the next run's: the run under way keeps writing where it
    // began, and the next one, in the same activation, writes the new file and leaves the first.
    void fileNameGivenWhileRecording()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.wmv");
        const QString second = dir.filePath("second.wmv");
        Rig rig;
        connectRecording(rig, first);
        if (QTest::currentTestFailed())
            return;
        rig.graph.Play();
        QTest::qWait(300);
        rig.ASFWriter1.SetFileName(second);
        QCOMPARE(rig.ASFWriter1.FileName(), second);
        QTest::qWait(300);
        rig.graph.Stop();
        QVERIFY(!QFile::exists(second));
        const testapp::MediaFileInfo firstRun = testapp::Discover(first);
        QVERIFY2(firstRun.ok, qPrintable(firstRun.error));
        const qint64 firstSize = QFileInfo(first).size();

        rig.graph.Play();
        QTest::qWait(500);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QCOMPARE(QFileInfo(first).size(), firstSize);
        const testapp::MediaFileInfo secondRun = testapp::Discover(second);
        QVERIFY2(secondRun.ok, qPrintable(secondRun.error));
        QCOMPARE(secondRun.videoStreams, 1);
        QCOMPARE(secondRun.audioStreams, 1);
    }

    // A device that takes no data: the failure surfaces at Play or at the latest at Stop, and
    // always names the file.
    void fullDeviceIsReported()
    {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("no /dev/full on this system");
        Rig rig;
        connectRecording(rig, QStringLiteral("/dev/full"));
        if (QTest::currentTestFailed())
            return;
        QString msg;
        try {
            rig.graph.Play();
            QTest::qWait(1000);
            rig.graph.Stop();
        } catch (const EDirectShowException &e) {
            msg = ErrorText(e);
        }
        QVERIFY2(msg.section(QStringLiteral("\n\n"), 0, 0).contains("/dev/full"), qPrintable(msg));
        QVERIFY2(msg.endsWith(QStringLiteral("\n\nエラーコード: $80004005")), qPrintable(msg));
        rig.graph.SetActive(false);
    }

    // The file system refuses more data in the middle of the recording (a file size limit stands
    // in for a full disk): Stop reports it, naming the file, after tearing down.
    void writeFailureDuringRecordingIsReportedAtStop()
    {
#ifdef Q_OS_UNIX
        QTemporaryDir dir;
        const QString file = dir.filePath("limited.wmv");
        Rig rig;
        QSignalSpy events(&rig.graph, &TFilterGraph::GraphEvent);
        connectRecording(rig, file);
        if (QTest::currentTestFailed())
            return;
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old;
        lim.rlim_cur = 48 * 1024;
        setrlimit(RLIMIT_FSIZE, &lim);
        auto restore = qScopeGuard([&] { setrlimit(RLIMIT_FSIZE, &old); });
        rig.graph.Play();
        const auto sawError = [&] {
            for (const QList<QVariant> &e : events)
                if (e.at(0).toInt() == int(GST_MESSAGE_ERROR))
                    return true;
            return false;
        };
        QVERIFY(QTest::qWaitFor(sawError, 30000));
        try {
            rig.graph.Stop();
            QFAIL("Stop did not report the write failure");
        } catch (const EDirectShowException &e) {
            const QString msg = ErrorText(e);
            const QString sentence = msg.section(QStringLiteral("\n\n"), 0, 0);
            QVERIFY2(sentence.contains(file) && sentence.contains(QStringLiteral("ディスクの空きと保存先を確かめてください")),
                     qPrintable(msg));
            QVERIFY2(!sentence.contains(QLatin1Char('$')), qPrintable(msg));
            QVERIFY2(msg.endsWith(QStringLiteral("\n\nエラーコード: $80004005")), qPrintable(msg));
        }
        // Reported once; the graph is stopped and can be released.
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QVERIFY(!rig.graph.Active());
#else
        QSKIP("needs a file size limit");
#endif
    }

    // The camera goes away in the middle of a recording: Stop neither hangs nor loses what was
    // recorded; the graph names the device it lost, and Stop raises nothing for it.
    void cameraLostDuringRecording_data()
    {
        QTest::addColumn<bool>("withError");
        QTest::newRow("unplugged, no more frames") << false;
        QTest::newRow("device error") << true;
    }
    void cameraLostDuringRecording()
    {
        QFETCH(bool, withError);
        QTemporaryDir dir;
        const QString file = dir.filePath("lost.wmv");
        Rig rig;
        connectRecording(rig, file);
        if (QTest::currentTestFailed())
            return;
        QStringList lost;
        QObject::connect(&rig.graph, &TFilterGraph::DeviceLost,
                         [&](const QString &device, bool video, TDeviceLoss how, qint64) {
                             lost << QStringLiteral("%1 %2 %3").arg(device).arg(video).arg(int(how));
                         });
        rig.graph.Play();
        const std::string cam = virtualdev::DefaultCamera().name;
        QVERIFY(QTest::qWaitFor([&] { return virtualdev::RunningSources(cam) > 0; }, 5000));
        QTest::qWait(700);
        if (withError)
            virtualdev::FailStreaming(cam);
        else
            virtualdev::StopStreaming(cam);
        QVERIFY(QTest::qWaitFor([&] { return !lost.isEmpty(); }, 3000));
        QString msg;
        try {
            rig.graph.Stop();
        } catch (const EDirectShowException &e) {
            msg = ErrorText(e);
        }
        rig.graph.SetActive(false);
        QVERIFY2(msg.isEmpty(), qPrintable(msg));
        QCOMPARE(lost, QStringList{QStringLiteral("%1 1 %2")
                                       .arg(QString::fromStdString(cam))
                                       .arg(int(withError ? TDeviceLoss::Failed : TDeviceLoss::Stalled))});
        // Either way what was recorded is in a complete file.
        const testapp::MediaFileInfo info = testapp::Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY(info.seekable);
        QVERIFY2(info.durationS > 0.5, qPrintable(QString::number(info.durationS)));
    }

    // A camera whose frames need several JPEG decoders (here 1080p at 60 fps): while the encoder
    // holds the stream (here its input stalls for 1.2 s) the frames wait compressed in front of the
    // decoder, and none is lost; the decoded frames waiting for the writer would have held a
    // fraction of that.
    void encoderStallWaitsCompressed()
    {
        virtualdev::DeviceSpec cam = virtualdev::DefaultCamera();
        cam.caps = {"image/jpeg,width=1920,height=1080,framerate=60/1"};
        virtualdev::SetCameras({cam});
        if (media::JpegDecodersFor(1920, 1080, 60, 1) < 2)
            QSKIP("one core: one JPEG decoder, and no backlog kept compressed");
        QTemporaryDir dir;
        const QString file = dir.filePath("stalled.wmv");
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        rig.ASFWriter1.SetFileName(file);
        QVERIFY(rig.ApplyVideoFormat("MJPG 1920x1080"));
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
        const QStringList elements = mediatest::GraphElements(rig.graph);
        QVERIFY2(elements.filter(QStringLiteral("tessalinejpegdec")).size() == 1, qPrintable(elements.join(' ')));
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(rig.graph.Context()->pipeline()), "video_encoder");
        QVERIFY(encoder);
        GstPad *in = gst_element_get_static_pad(encoder, "sink");
        static std::atomic<int> pictures;
        pictures = 0;
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer) {
            if (++pictures == 20)
                g_usleep(1200 * 1000);
            return GST_PAD_PROBE_OK;
        }, nullptr, nullptr);
        gst_object_unref(in);
        gst_object_unref(encoder);
        rig.graph.Play();
        QVERIFY(QTest::qWaitFor([] { return pictures > 20; }, 10000));
        QTest::qWait(2500);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QVERIFY(pictures > 60);
        if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("ffprobe is not installed");
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time"),
                                                QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
        QVERIFY(probe.waitForFinished(30000));
        std::vector<double> pts;
        for (const QByteArray &line : probe.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                pts.push_back(line.trimmed().toDouble());
        QVERIFY2(pts.size() > 30, qPrintable(QString::number(pts.size())));
        std::vector<double> steps;
        for (size_t i = 1; i < pts.size(); ++i)
            steps.push_back(pts[i] - pts[i - 1]);
        std::vector<double> sorted = steps;
        std::sort(sorted.begin(), sorted.end());
        const double frame = sorted[sorted.size() / 2];
        const auto widest = std::max_element(steps.begin(), steps.end());
        QVERIFY2(*widest < 2.5 * frame, qPrintable(QStringLiteral("%1 s without a frame after %2 s (frames every %3 s)")
                                                       .arg(*widest).arg(pts[size_t(widest - steps.begin())]).arg(frame)));
    }

    // Play and Stop twice on one activation: the second run writes a whole file of its own, and
    // readers other than GStreamer's find no fault in it.
    void secondRunOnOneActivation()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("twice.wmv");
        Rig rig;
        connectRecording(rig, file);
        if (QTest::currentTestFailed())
            return;
        rig.graph.Play();
        QTest::qWait(1500);
        rig.graph.Stop();
        rig.graph.Play();
        QTest::qWait(800);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        const testapp::MediaFileInfo info = testapp::Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        QVERIFY2(info.durationS > 0.5 && info.durationS < 1.4, qPrintable(QString::number(info.durationS)));
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed");
        // In the file's own ms time base: on ffmpeg's default 1/30 s grid from the file's start, a
        // picture stream that starts half a frame after the sound gets two frames in one slot.
        QProcess ff;
        ff.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("warning"),
                                            QStringLiteral("-i"), file, QStringLiteral("-enc_time_base:v"),
                                            QStringLiteral("-1"), QStringLiteral("-f"), QStringLiteral("null"),
                                            QStringLiteral("-")});
        QVERIFY(ff.waitForFinished(30000));
        QStringList warnings;
        for (const QString &line : QString::fromUtf8(ff.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (!line.startsWith(QStringLiteral("Guessed Channel Layout"))) // WMA has no channel mask
                warnings << line;
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    // A run that fails after the writer created its file leaves no empty file behind.
    void failedPlayLeavesNoEmptyFile()
    {
        virtualdev::DeviceSpec broken = virtualdev::DefaultCamera();
        broken.name = "Broken Camera";
        broken.failOnOpen = true;
        virtualdev::SetCameras({broken});
        QTemporaryDir dir;
        const QString file = dir.filePath("never.wmv");
        Rig rig;
        QVERIFY(rig.ChooseCamera("Broken Camera"));
        rig.graph.SetActive(true);
        rig.ASFWriter1.SetFileName(file);
        ICaptureGraphBuilder2 *b = rig.graph.AsCaptureGraphBuilder2();
        QVERIFY(b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, rig.VideoFilter.AsBaseFilter(), nullptr,
                                rig.ASFWriter1.AsBaseFilter()));
        QVERIFY_THROWS_EXCEPTION(EDirectShowException, rig.graph.Play());
        QVERIFY(!QFile::exists(file));
        rig.graph.SetActive(false);
    }
};

MEDIA_TEST_MAIN(TstMediaWriter)
#include "tst_media_writer.moc"
