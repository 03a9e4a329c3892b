// SPDX-License-Identifier: GPL-2.0-or-later
// Devices that misbehave while the real window records: a camera or microphone that fails, stalls,
// ends its stream or is unplugged mid-recording; a camera whose buffers carry no timestamps; a
// device that never finishes opening. The window keeps answering, the other device's stream is
// kept, the user is told which device was lost, and the file is finished as on a normal Stop.

#include "Discover.h"
#include "FileChecks.h"
#include "TestApp.h"
#include "helpers/Checks.h"
#include "helpers/Drive.h"

#include "media/FilterGraph.h"
#include "media/virtual/VirtualDevices.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace testapp;

namespace {

using drive::Idle;
using drive::Recording;

QStringList LogLines()
{
    return F_Main->Memo1->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

using checks::ClickStop;
using checks::LoopWatch;
using checks::RecordsAgain;

// The rows of a test that runs once for each device.
void EachDevice()
{
    QTest::addColumn<bool>("camera"); // else the microphone
    QTest::newRow("camera") << true;
    QTest::newRow("microphone") << false;
}

// `dev` as the only camera (`camera`) or the only microphone.
void UseOnly(bool camera, const virtualdev::DeviceSpec &dev)
{
    if (camera)
        virtualdev::SetCameras({dev});
    else
        virtualdev::SetMicrophones({dev});
}

} // namespace

class TestDeviceFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init() { checks::InitWindows(); }
    void cleanup() { checks::CleanupWindows(); }

    // A device lost 1 s into a recording: the window says so at once in its log (no box), goes on
    // recording the other device, and at Stop says it again and finishes the file as usual. The
    // lost stream is filled (the last picture, silence) so that both run to Stop.
    void deviceLostDuringRecording_data()
    {
        QTest::addColumn<bool>("camera"); // else the microphone
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said"); // how the log line says it
        for (bool camera : {true, false}) {
            const char *dev = camera ? "camera" : "microphone";
            QTest::addRow("%s error", dev) << camera << "error" << QStringLiteral("エラーで止まりました");
            QTest::addRow("%s stall", dev) << camera << "stall" << QStringLiteral("応答しなくなりました");
            QTest::addRow("%s end of stream", dev) << camera << "end" << QStringLiteral("送るのをやめました");
            QTest::addRow("%s unplugged", dev) << camera << "unplug" << QStringLiteral("エラーで止まりました");
        }
    }
    void deviceLostDuringRecording()
    {
        QFETCH(bool, camera);
        QFETCH(QString, fault);
        QFETCH(QString, said);
        const std::string name = camera ? virtualdev::DefaultCamera().name : virtualdev::DefaultMicrophone().name;
        const QString device = QString::fromStdString(name);
        const QString file = TempDir(QStringLiteral("lost")) + QStringLiteral("/lost.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY(QTest::qWaitFor([&] { return virtualdev::RunningSources(name) > 0; }, 5000));
        QTest::qWait(1000);
        const double lostAtS = sinceStart.elapsed() / 1000.0;
        if (fault == QLatin1String("error"))
            virtualdev::FailStreaming(name);
        else if (fault == QLatin1String("stall"))
            virtualdev::StopStreaming(name);
        else if (fault == QLatin1String("end"))
            virtualdev::EndStreaming(name);
        else
            virtualdev::UnplugDevice(name);

        // Said at once, while recording goes on.
        QVERIFY2(QTest::qWaitFor([&] { return LogLines().size() >= 2; }, 3000), qPrintable(LogLines().join('\n')));
        const QString notice = LogLines().at(1);
        QVERIFY2(notice.startsWith((camera ? QStringLiteral("カメラ「") : QStringLiteral("マイク「")) + device + QStringLiteral("」"))
                     && notice.contains(said) && notice.contains(QStringLiteral("録画は続けています")),
                 qPrintable(notice));
        QVERIFY(Recording());
        QTest::qWait(1200);
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QCOMPARE(LogLines().size(), 2);

        const qint64 stopMs = ClickStop();
        const double recordedS = sinceStart.elapsed() / 1000.0;
        QVERIFY(Idle());
        QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
        // No disk box for a device: the log says what happened.
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        const QStringList lines = LogLines();
        QVERIFY2(lines.size() == 5, qPrintable(lines.join('\n')));
        QCOMPARE(lines[2], QStringLiteral("停止処理中"));
        QVERIFY2(lines[3].startsWith((camera ? QStringLiteral("カメラ「") : QStringLiteral("マイク「")) + device)
                     && lines[3].contains(camera ? QStringLiteral("最後の画面") : QStringLiteral("無音")),
                 qPrintable(lines[3]));
        QCOMPARE(lines[4], QStringLiteral("録画停止"));
        qInfo("lost at %.2f s, recorded %.2f s, Stop took %lld ms", lostAtS, recordedS, stopMs);

        // Finished as on a normal Stop, both streams to the end.
        MediaFileInfo info;
        const QString finished = FinishedAsOnStop(file, &info);
        QVERIFY2(finished.isEmpty(), qPrintable(finished));
        QVERIFY2(std::abs(info.durationS - recordedS) < 0.8,
                 qPrintable(QStringLiteral("duration %1 s, recorded %2 s").arg(info.durationS).arg(recordedS)));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.lastVideoPtsS > info.durationS - 0.6, qPrintable(QString::number(dec.lastVideoPtsS)));
        // Pictures all the way, at the camera's rate (30 a second), the repeated ones included.
        QVERIFY2(dec.videoFrames > int(info.durationS * 24),
                 qPrintable(QStringLiteral("%1 frames in %2 s").arg(dec.videoFrames).arg(info.durationS)));
        if (HaveFfmpeg()) {
            double video = 0, audio = 0;
            const QString streams = BothStreamsToTheEnd(file, recordedS, &video, &audio);
            QVERIFY2(streams.isEmpty(), qPrintable(streams));
            // The tone before the loss; after it silence for a lost microphone, the tone still
            // for a lost camera.
            const double before = MaxVolumeDb(file, 0.3, lostAtS - 0.3);
            const double after = MaxVolumeDb(file, lostAtS + 0.4, audio - 0.2);
            QVERIFY2(before > -30, qPrintable(QString::number(before)));
            if (camera)
                QVERIFY2(after > -30, qPrintable(QString::number(after)));
            else
                QVERIFY2(after < -80, qPrintable(QString::number(after)));
        }

        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("lost-again"));
    }

    // A device that opens but never sends anything: no first picture to repeat, no sound. Its
    // stream is filled from the start (a black picture in its format, silence) as soon as that is
    // noticed, so that the other device's stream is recorded and both last the recording; the log
    // names the device at once and again at Stop.
    void deviceThatNeverDelivers_data()
    {
        QTest::addColumn<bool>("camera");
        QTest::addColumn<QString>("format"); // the device's one format
        QTest::newRow("camera, raw pictures") << true << QStringLiteral("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
        // Decoded in front of the recording: the decoder settles its format only with a picture.
        QTest::newRow("camera, JPEG pictures") << true << QStringLiteral("image/jpeg,width=640,height=480,framerate=30/1");
        // Frames that need several decoders: the recording decodes them behind the tee, and the
        // black picture takes its format from what the parallel decoder answers before any frame.
        QTest::newRow("camera, JPEG pictures decoded per branch")
            << true << QStringLiteral("image/jpeg,width=1920,height=1080,framerate=60/1");
        QTest::newRow("microphone") << false << QStringLiteral("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
    }
    void deviceThatNeverDelivers()
    {
        QFETCH(bool, camera);
        QFETCH(QString, format);
        virtualdev::DeviceSpec dev = camera ? virtualdev::DefaultCamera() : virtualdev::DefaultMicrophone();
        dev.caps = {format.toStdString()};
        dev.noFirstBuffer = true;
        UseOnly(camera, dev);
        const QString device = QString::fromStdString(dev.name);
        const QString file = TempDir(QStringLiteral("nothing")) + QStringLiteral("/nothing.wmv");
        drive::Boxes boxes;
        // The recording begins somewhere in Start, which waits a moment for a device that sends
        // nothing: its length lies between the two.
        QElapsedTimer sinceDialogs;
        sinceDialogs.start();
        drive::Start(file);
        QVERIFY2(Recording(), qPrintable(boxes.texts().join('\n')));
        QElapsedTimer sinceStart;
        sinceStart.start();
        const QString who = (camera ? QStringLiteral("カメラ「") : QStringLiteral("マイク「")) + device + QStringLiteral("」");
        QVERIFY2(QTest::qWaitFor([&] { return LogLines().size() >= 2; }, 8000), qPrintable(LogLines().join('\n')));
        const QString notice = LogLines().at(1);
        qInfo("said after %.2f s: %s", sinceStart.elapsed() / 1000.0, qPrintable(notice));
        QVERIFY2(notice.startsWith(who) && notice.contains(camera ? QStringLiteral("黒い画面") : QStringLiteral("無音"))
                     && notice.contains(QStringLiteral("録画は続けています")),
                 qPrintable(notice));
        QTest::qWait(1500);
        QVERIFY(Recording());
        const qint64 stopMs = ClickStop();
        const double recordedS = sinceStart.elapsed() / 1000.0, atMostS = sinceDialogs.elapsed() / 1000.0;
        QVERIFY(Idle());
        QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QStringList lines = LogLines();
        // Black 1080p pictures at 60 a second are more than the encoder keeps up with on a busy
        // machine (or one slowed by sanitizers): what it has not taken at Stop is dropped and
        // counted, as any backlog at Stop, and the file is that much shorter.
        double lostS = 0;
        static const QRegularExpression lostLine(QStringLiteral("^映像のフレームが ([0-9]+) 枚失われました$"));
        if (format.contains(QStringLiteral("framerate=60/1")) && lines.size() == 6) {
            const QRegularExpressionMatch m = lostLine.match(lines[3]);
            if (m.hasMatch()) {
                qInfo("%s", qPrintable(lines[3]));
                lostS = m.captured(1).toDouble() / 60.0;
                lines.removeAt(3);
            }
        }
        QVERIFY2(lines.size() == 5 && lines[2] == QStringLiteral("停止処理中") && lines[3].startsWith(who)
                     && lines[3].contains(camera ? QStringLiteral("黒い画面") : QStringLiteral("無音"))
                     && lines[4] == QStringLiteral("録画停止"),
                 qPrintable(lines.join('\n')));
        qInfo("recorded %.2f s, Stop took %lld ms", recordedS, stopMs);

        MediaFileInfo info;
        const QString finished = FinishedAsOnStop(file, &info);
        QVERIFY2(finished.isEmpty(), qPrintable(finished));
        QVERIFY2(info.durationS > recordedS - lostS - 0.8 && info.durationS < atMostS + 0.3,
                 qPrintable(QStringLiteral("duration %1 s, recorded %2 to %3 s, %4 s lost at Stop")
                                .arg(info.durationS).arg(recordedS).arg(atMostS).arg(lostS)));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.videoFrames > int(info.durationS * 24),
                 qPrintable(QStringLiteral("%1 frames in %2 s").arg(dec.videoFrames).arg(info.durationS)));
        if (HaveFfmpeg()) {
            double video = 0, audio = 0;
            const QString streams = BothStreamsToTheEnd(file, recordedS - lostS, &video, &audio);
            QVERIFY2(streams.isEmpty(), qPrintable(streams));
            // The working device's stream from the start; the silent one's black or silent throughout.
            const double sound = MaxVolumeDb(file, 0.3, audio - 0.2);
            const double luma = BrightestLuma(file, 0.0, video);
            qInfo("loudest sound %.1f dB, brightest picture's mean luma %.1f", sound, luma);
            if (camera) {
                QVERIFY2(sound > -30, qPrintable(QString::number(sound)));
                QVERIFY2(luma < 20, qPrintable(QString::number(luma)));
            } else {
                QVERIFY2(sound < -80, qPrintable(QString::number(sound)));
                QVERIFY2(luma > 40, qPrintable(QString::number(luma)));
            }
        }

        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("nothing-again"));
    }

    // A device that stalls the moment Stop is pressed: Stop does not wait on it for long and the
    // window keeps painting while the file is finished.
    void stopWhileADeviceStalls_data() { EachDevice(); }
    void stopWhileADeviceStalls()
    {
        QFETCH(bool, camera);
        const std::string name = camera ? virtualdev::DefaultCamera().name : virtualdev::DefaultMicrophone().name;
        const QString file = TempDir(QStringLiteral("stall-stop")) + QStringLiteral("/stall.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QVERIFY(QTest::qWaitFor([&] { return virtualdev::RunningSources(name) > 0; }, 5000));
        QTest::qWait(1500);
        virtualdev::StopStreaming(name);
        LoopWatch loop;
        const qint64 stopMs = ClickStop();
        const qint64 stallMs = loop.longestMs();
        qInfo("Stop took %lld ms; the event loop's longest pause %lld ms", stopMs, stallMs);
        QVERIFY(Idle());
        QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
        QVERIFY2(stallMs < 1000, qPrintable(QString::number(stallMs)));
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QCOMPARE(LogLines().last(), QStringLiteral("録画停止"));
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        QVERIFY(HasAsfIndex(file));
        QVERIFY2(info.durationS > 1.0, qPrintable(QString::number(info.durationS)));
    }

    // A camera whose buffers carry no timestamps: its frames are stamped as they arrive and
    // recorded like any other camera's.
    void cameraWithoutTimestamps()
    {
        virtualdev::DeviceSpec cam = virtualdev::DefaultCamera();
        cam.noTimestamps = true;
        virtualdev::SetCameras({cam});
        const QString file = TempDir(QStringLiteral("nots")) + QStringLiteral("/nots.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QElapsedTimer t;
        t.start();
        QTest::qWait(2000);
        F_Main->B_Stop->click();
        const double recordedS = t.elapsed() / 1000.0;
        QVERIFY(Idle());
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        const QStringList lines = LogLines();
        QVERIFY2(lines == QStringList({QStringLiteral("録画開始"), QStringLiteral("停止処理中"), QStringLiteral("録画停止")}),
                 qPrintable(lines.join('\n')));
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        QVERIFY2(std::abs(info.durationS - recordedS) < 0.8, qPrintable(QString::number(info.durationS)));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.videoFrames > int(recordedS * 20), qPrintable(QString::number(dec.videoFrames)));
        // Stamped in order, at the camera's pace.
        QVERIFY2(dec.lastVideoPtsS > recordedS - 0.8, qPrintable(QString::number(dec.lastVideoPtsS)));
    }

    // A device that never finishes opening (a sound server's stream that does not connect): Start
    // gives up on it within a bound, with the window painting meanwhile, says which device did not
    // answer, and leaves nothing behind; the next Start records.
    void deviceThatNeverOpens_data() { EachDevice(); }
    void deviceThatNeverOpens()
    {
        QFETCH(bool, camera);
        virtualdev::DeviceSpec dev = camera ? virtualdev::DefaultCamera() : virtualdev::DefaultMicrophone();
        dev.stallOnOpen = true;
        UseOnly(camera, dev);
        const QString dir = TempDir(QStringLiteral("never"));
        const QString file = dir + QStringLiteral("/never.wmv");
        QString box;
        drive::StartOptions opt;
        opt.onErrorBox = [&](QWidget *w) { box = MessageText(w); };
        LoopWatch loop;
        QElapsedTimer start;
        start.start();
        drive::Start(file, opt);
        const qint64 startMs = start.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(!box.isEmpty(), 5000);
        qInfo("Start returned after %lld ms (dialogs included), the event loop's longest pause %lld ms: %s", startMs,
              loop.longestMs(), qPrintable(box));
        QVERIFY2(box.contains(QString::fromStdString(dev.name)) && box.contains(QStringLiteral("応答しない")),
                 qPrintable(box));
        QVERIFY2(loop.longestMs() < 1000, qPrintable(QString::number(loop.longestMs())));
        QVERIFY(Idle());
        QVERIFY(LogLines().isEmpty());
        QVERIFY2(!QFileInfo::exists(file), qPrintable(file));

        virtualdev::ReleaseStalledOpens();
        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("never-again"));
    }
};

TESSALINE_TEST_MAIN(TestDeviceFaults)
#include "tst_device_faults.moc"
