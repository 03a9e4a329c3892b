// SPDX-License-Identifier: GPL-2.0-or-later
// Recording through the capture graph into the WMV writer, checked by reading the file back.

#include "media_rig.h"

#include "Discover.h"
#include "records/Bitmap.h"
#include "records/MediaErrors.h"
#include "windows/ErrorTexts.h"
#include "media/virtual/VirtualDevices.h"

#include <algorithm>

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

    // A camera whose frames need several JPEG decoders (here 1080p at 60 fps) is decoded per branch:
    // the tee carries its JPEG frames, the recording decodes them with the parallel decoder behind
    // a queue of compressed frames, the preview with a decoder of its own at a quarter of the size
    // (the whole size where libav's decoder is missing). Both streams reach a whole file.
    void cameraDecodedPerBranch()
    {
        virtualdev::DeviceSpec cam = virtualdev::DefaultCamera();
        cam.caps = {"image/jpeg,width=1920,height=1080,framerate=60/1"};
        virtualdev::SetCameras({cam});
        if (g_get_num_processors() < 2)
            QSKIP("one core: one JPEG decoder keeps the shared layout");
        QTemporaryDir dir;
        const QString file = dir.filePath("per branch.wmv");
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        rig.ASFWriter1.SetFileName(file);
        QVERIFY(rig.ApplyVideoFormat("MJPG 1920x1080"));
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
        GstElementFactory *libav = gst_element_factory_find("avdec_mjpeg");
        const char *previewDecoder = libav ? "avdec_mjpeg" : "jpegdec";
        if (libav)
            gst_object_unref(libav);
        const QStringList elements = mediatest::GraphElements(rig.graph);
        auto count = [&](const QString &prefix) {
            return std::count_if(elements.begin(), elements.end(), [&](const QString &n) { return n.startsWith(prefix); });
        };
        QVERIFY2(count(QStringLiteral("tessalinejpegdec")) == 1 && count(QLatin1String(previewDecoder)) == 1
                     && count(QStringLiteral("jpegdec")) == (libav ? 0 : 1),
                 qPrintable(elements.join(' ')));
        rig.graph.Play();
        TBitmap bmp;
        QVERIFY(QTest::qWaitFor([&] { return rig.SampleGrabber1.GetBitmap(bmp); }, 10000));
        QCOMPARE(QSize(bmp.Width(), bmp.Height()), libav ? QSize(480, 270) : QSize(1920, 1080));
        QTest::qWait(2000);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        const testapp::MediaFileInfo info = testapp::Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY2(info.durationS > 1.5, qPrintable(QString::number(info.durationS)));
        const testapp::DecodeResult dec = testapp::DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.videoFrames > 0 && dec.lastVideoPtsS > 1.5,
                 qPrintable(QStringLiteral("%1 frames to %2 s").arg(dec.videoFrames).arg(dec.lastVideoPtsS)));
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
