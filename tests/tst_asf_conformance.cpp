// SPDX-License-Identifier: GPL-2.0-or-later
// Recordings that readers other than GStreamer's read whole. The real program records from the
// virtual devices (short and longer, 640 x 480 and 1280 x 720, and one killed mid-recording); each
// file is then checked field by field by the tests' own ASF reader (asfcheck.py), read by ffmpeg at
// warning level, by VLC's own ASF demuxer, and demuxed by GStreamer, and the readers must agree.

#include "Discover.h"

#include <gst/gst.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct Case {
    const char *name;
    double seconds; // 0: killed after kKilledAfterS
    int videoRow;   // the camera's format in the video dialog
    int width, height;
};

constexpr double kKilledAfterS = 3.0;

// Rows of the virtual camera's video-info formats: 0 is 640 x 480, 2 is 1280 x 720.
const Case kCases[] = {
    {"short 640x480", 1.0, 0, 640, 480},
    {"5 s 640x480", 5.0, 0, 640, 480},
    {"short 1280x720", 1.5, 2, 1280, 720},
    {"4 s 1280x720", 4.0, 2, 1280, 720},
    {"killed 640x480", 0, 0, 640, 480},
};

struct Recorded {
    QString file;
    qint64 startedUnixS = 0;
    int videoBitrate = 0, audioBitrate = 0;
    QString error;
};

QString Run(const QString &program, const QStringList &args, QString *stdErr = nullptr, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    if (stdErr)
        *stdErr = QString::fromUtf8(p.readAllStandardError());
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Video frames and audio packets as GStreamer's ASF demuxer hands them on.
struct Counts {
    int video = 0, audio = 0;
    QString error;
};

Counts DemuxWithGStreamer(const QString &file)
{
    Counts c;
    GstElement *pipe = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("filesrc", nullptr);
    GstElement *demux = gst_element_factory_make("asfdemux", nullptr);
    if (!src || !demux) {
        c.error = QStringLiteral("no asfdemux");
        return c;
    }
    g_object_set(src, "location", file.toUtf8().constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipe), src, demux, nullptr);
    gst_element_link(src, demux);
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
        auto *counts = static_cast<Counts *>(data);
        GstElement *bin = GST_ELEMENT(gst_element_get_parent(gst_pad_get_parent_element(pad)));
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(bin), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad *in = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, in);
        int *n = g_str_has_prefix(GST_PAD_NAME(pad), "video") ? &counts->video : &counts->audio;
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer d) {
            ++*static_cast<int *>(d);
            return GST_PAD_PROBE_OK;
        }, n, nullptr);
        gst_object_unref(in);
        gst_object_unref(bin);
    }), &c);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    if (!testapp::WaitForEnd(pipe, 30).isEmpty())
        c.error = QStringLiteral("GStreamer did not read the file to its end");
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
    return c;
}

// The number of packets ffprobe reads of the first stream of that kind.
int FfprobePackets(const QString &file, const char *selector)
{
    const QString out = Run(QStringLiteral("ffprobe"),
                            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                             QStringLiteral("-select_streams"), QLatin1String(selector),
                             QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_packets"),
                             QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
    bool ok = false;
    const int n = out.trimmed().split(QLatin1Char('\n')).value(0).toInt(&ok);
    return ok ? n : -1;
}

// The video packets' times in ms as ffprobe reads them, in file order; empty when it cannot.
QList<qint64> FfprobeVideoTimes(const QString &file, const char *entry)
{
    const QString out = Run(QStringLiteral("ffprobe"),
                            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                             QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                             QStringLiteral("packet=") + QLatin1String(entry), QStringLiteral("-of"),
                             QStringLiteral("csv=p=0"), file});
    QList<qint64> times;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool ok = false;
        times << line.trimmed().toLongLong(&ok);
        if (!ok)
            return {};
    }
    return times;
}

// What ffmpeg says while decoding the whole file, less what any WMA stream draws. The frames keep
// the file's own time base (ms): on ffmpeg's default grid of the frame rate, counted from the
// file's start, a 30 fps stream whose pictures start half a frame after its sound puts two frames
// into one slot (50 ms is 1.5 frames, rounded up to 2; 83 ms is 2.49, rounded down to 2) and calls
// that non-monotonic, although the file's times only ever increase. The phase differs from one
// recording to the next. A repeated or backward time in the file still shows in ms.
QStringList FfmpegWarnings(const QString &file, bool killed)
{
    const QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("warning"),
                           QStringLiteral("-i"), file, QStringLiteral("-enc_time_base:v"), QStringLiteral("-1"),
                           QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    QString warnings;
    Run(QStringLiteral("ffmpeg"), args, &warnings);
    QStringList container;
    for (const QString &line : warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A WMA stream has no channel mask in its format block, from any writer.
        if (line.startsWith(QStringLiteral("Guessed Channel Layout")))
            continue;
        // A killed recording's header still has no duration.
        if (killed && line.contains(QStringLiteral("Estimating duration from bitrate")))
            continue;
        container << line;
    }
    return container;
}

// What VLC's ASF demuxer complains of. It refuses to run as root, so it runs as nobody then, on a
// copy of the file in a folder that user can read.
QStringList VlcComplaints(const QString &file, bool killed, QString *why)
{
    const QString vlc = QStandardPaths::findExecutable(QStringLiteral("cvlc"));
    if (vlc.isEmpty()) {
        *why = QStringLiteral("cvlc is not installed");
        return {};
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tessaline-vlc-XXXXXX"));
    const QString copy = dir.path() + QStringLiteral("/file.wmv");
    QFile::copy(file, copy);
    QStringList cmd;
#ifdef Q_OS_UNIX
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    ::chmod(QFile::encodeName(copy).constData(), 0644);
    if (::geteuid() == 0)
        cmd << QStringLiteral("runuser") << QStringLiteral("-u") << QStringLiteral("nobody") << QStringLiteral("--");
#endif
    // With no output at all the demuxer still parses every packet, and fast.
    cmd << QStringLiteral("env") << QStringLiteral("HOME=") + dir.path() << vlc << QStringLiteral("-I")
        << QStringLiteral("dummy") << QStringLiteral("-vv") << QStringLiteral("--no-audio")
        << QStringLiteral("--no-video") << QStringLiteral("--demux=asf") << QStringLiteral("--play-and-exit")
        << copy << QStringLiteral("vlc://quit");
    QString err;
    int code = 0;
    const QString out = Run(cmd.takeFirst(), cmd, &err, &code);
    QStringList complaints;
    bool opened = false;
    for (const QString &line : (out + err).split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("using demux module \"asf\"")))
            opened = true;
        if (!line.contains(QStringLiteral(" asf ")) || line.contains(QStringLiteral(" debug: ")))
            continue;
        // Said at the end of the file's top-level objects, whatever the file.
        if (line.contains(QStringLiteral("cannot read one asf object")))
            continue;
        // A killed recording's header cannot say where its data ends.
        if (killed && line.contains(QStringLiteral("unexpected end of file")))
            continue;
        complaints << line;
    }
    if (!opened)
        complaints << QStringLiteral("VLC did not open the file with its ASF demuxer (exit %1): %2").arg(code).arg(err.right(400));
    return complaints;
}

} // namespace

class TestAsfConformance : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::vector<Recorded> recorded_;

private slots:
    void initTestCase()
    {
#if !defined(TESSALINE_RECORD_CHILD) || !defined(Q_OS_UNIX)
        QSKIP("needs the recording helper");
#else
        gst_init(nullptr, nullptr);
        for (const char *tool : {"python3", "ffmpeg", "ffprobe"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is needed (scripts/install-deps)").arg(QLatin1String(tool))));
        // All recordings at once: the check takes as long as the longest of them.
        std::vector<std::unique_ptr<QProcess>> children;
        for (const Case &c : kCases) {
            Recorded r;
            r.file = dir_.path() + QLatin1Char('/') + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + QStringLiteral(".wmv");
            r.startedUnixS = QDateTime::currentSecsSinceEpoch();
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::SeparateChannels);
            QStringList args{r.file};
            if (c.seconds > 0)
                args << QString::number(c.seconds) << QString::number(c.videoRow);
            else
                args << QStringLiteral("0") << QString::number(c.videoRow);
            p->start(QStringLiteral(TESSALINE_RECORD_CHILD), args);
            recorded_.push_back(r);
            children.push_back(std::move(p));
        }
        for (size_t i = 0; i < children.size(); ++i) {
            QProcess &p = *children[i];
            Recorded &r = recorded_[i];
            QByteArray out;
            while (!out.contains("RECORDING\n") && p.state() != QProcess::NotRunning)
                if (p.waitForReadyRead(30000))
                    out += p.readAllStandardOutput();
                else
                    break;
            for (const QByteArray &line : out.split('\n'))
                if (line.startsWith("PROFILE ")) {
                    const QList<QByteArray> f = line.split(' ');
                    r.videoBitrate = f.value(1).toInt();
                    r.audioBitrate = f.value(2).toInt();
                }
            if (!out.contains("RECORDING\n"))
                r.error = QStringLiteral("did not start: ") + QString::fromUtf8(p.readAllStandardError());
        }
        QTest::qWait(int(kKilledAfterS * 1000));
        for (size_t i = 0; i < children.size(); ++i) {
            QProcess &p = *children[i];
            if (kCases[i].seconds == 0)
                ::kill(pid_t(p.processId()), SIGKILL);
            p.waitForFinished(30000);
            const QString err = QString::fromUtf8(p.readAllStandardError());
            if (kCases[i].seconds > 0 && (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
                && recorded_[i].error.isEmpty())
                recorded_[i].error = QStringLiteral("exit %1: %2").arg(p.exitCode()).arg(err.right(600));
        }
#endif
    }

    void conforms_data()
    {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < std::size(kCases); ++i)
            QTest::newRow(kCases[i].name) << int(i);
    }

    void conforms()
    {
        QFETCH(int, index);
        const Case &c = kCases[index];
        const Recorded &r = recorded_.at(size_t(index));
        const bool killed = c.seconds == 0;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY(QFileInfo(r.file).size() > 0);

        // Our reader: every field as the format has it.
        QString faults;
        int code = 0;
        QStringList args{QStringLiteral(TESSALINE_ASFCHECK), r.file};
        if (killed)
            args << QStringLiteral("--killed");
        const QJsonObject info = QJsonDocument::fromJson(Run(QStringLiteral("python3"), args, &faults, &code).toUtf8()).object();
        QVERIFY2(code == 0, qPrintable(faults));

        const qint64 created = qint64(info.value(QStringLiteral("created_unix")).toDouble());
        QVERIFY2(qAbs(created - r.startedUnixS) <= 60,
                 qPrintable(QStringLiteral("created %1, recording began %2").arg(created).arg(r.startedUnixS)));
        const QJsonObject streams = info.value(QStringLiteral("streams")).toObject();
        const QJsonObject bitrates = info.value(QStringLiteral("bitrates")).toObject();
        const QJsonObject extended = info.value(QStringLiteral("extended_bitrates")).toObject();
        QCOMPARE(streams.size(), 2);
        for (const QString &number : streams.keys()) {
            const int expected = streams.value(number).toString() == QStringLiteral("video") ? r.videoBitrate : r.audioBitrate;
            QCOMPARE(bitrates.value(number).toInt(), expected);
            QCOMPARE(extended.value(number).toInt(), expected);
        }
        QCOMPARE(info.value(QStringLiteral("max_bitrate")).toInt(), r.videoBitrate + r.audioBitrate);

        // ffmpeg: nothing to say about the container.
        const QStringList container = FfmpegWarnings(r.file, killed);
        QVERIFY2(container.isEmpty(), qPrintable(container.join(QLatin1Char('\n'))));

        // Every picture later than the one before it, in presentation and in decoding order.
        for (const char *entry : {"pts", "dts"}) {
            const QList<qint64> times = FfprobeVideoTimes(r.file, entry);
            QVERIFY2(times.size() > 1, entry);
            for (qsizetype i = 1; i < times.size(); ++i)
                QVERIFY2(times[i] > times[i - 1],
                         qPrintable(QStringLiteral("video %1 %2 ms after %3 ms (packet %4)")
                                        .arg(QLatin1String(entry)).arg(times[i]).arg(times[i - 1]).arg(i)));
        }

        // The readers agree on every frame and packet, and so does ours.
        const int ffVideo = FfprobePackets(r.file, "v:0");
        const int ffAudio = FfprobePackets(r.file, "a:0");
        const Counts gst = DemuxWithGStreamer(r.file);
        QVERIFY2(gst.error.isEmpty(), qPrintable(gst.error));
        QVERIFY(ffVideo > 0 && ffAudio > 0);
        QCOMPARE(gst.video, ffVideo);
        QCOMPARE(gst.audio, ffAudio);
        const QJsonObject objects = info.value(QStringLiteral("objects")).toObject();
        for (const QString &number : streams.keys())
            QCOMPARE(objects.value(number).toInt(), streams.value(number).toString() == QStringLiteral("video") ? ffVideo : ffAudio);

        const QString size = Run(QStringLiteral("ffprobe"),
                                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                  QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=width,height"),
                                  QStringLiteral("-of"), QStringLiteral("csv=p=0"), r.file});
        QCOMPARE(size.trimmed(), QStringLiteral("%1,%2").arg(c.width).arg(c.height));

        QString why;
        const QStringList complaints = VlcComplaints(r.file, killed, &why);
        if (!why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("VLC's check not run: ") + why));
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestAsfConformance)
#include "tst_asf_conformance.moc"
