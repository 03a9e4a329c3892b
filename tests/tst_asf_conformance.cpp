// SPDX-License-Identifier: GPL-2.0-or-later
// Recordings that readers other than GStreamer's read whole. The real program records from the
// virtual devices (short and longer, 640 x 480 and 1280 x 720, at both ends of the video slider,
// and one killed mid-recording); each file is then checked field by field by the tests' own ASF
// reader (asfcheck.py), read by ffmpeg at warning level, by VLC's own ASF demuxer, and demuxed by
// GStreamer, and the readers must agree. MPlayer's own ASF demuxer seeks in them and plays the
// killed one, and MediaInfo and ExifTool show what their headers say.

#include "Discover.h"

#include <gst/gst.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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
    int videoPosition = 0, audioPosition = 0; // the bitrate dialog's sliders; 0: as the dialog has them
    bool seekTest = false;                    // long enough to seek to 3 s and 6 s in
};

// Long enough for a player to be asked for 4 s of it.
constexpr double kKilledAfterS = 6.5;

// Rows of the virtual camera's video-info formats: 0 is 640 x 480, 2 is 1280 x 720.
const Case kCases[] = {
    {"short 640x480", 1.0, 0, 640, 480},
    {"5 s 640x480", 5.0, 0, 640, 480},
    {"short 1280x720", 1.5, 2, 1280, 720},
    {"4 s 1280x720", 4.0, 2, 1280, 720},
    {"killed 640x480", 0, 0, 640, 480},
    // The encoder overshoots the lowest position and falls short of the highest.
    {"position 1 640x480", 9.0, 0, 640, 480, 1, 1, true},
    {"position 40 640x480", 9.0, 0, 640, 480, 40, 40, true},
};

// The key frame interval of the files: the most a seek may miss by.
constexpr double kKeyFrameIntervalS = 1.0;

// The system profile's stream numbers and language.
constexpr int kProfileAudioNumber = 1, kProfileVideoNumber = 2;
constexpr const char kProfileLanguage[] = "ja-jp";

struct Recorded {
    QString file;
    qint64 startedUnixS = 0;
    int videoBitrate = 0, audioBitrate = 0;
    QString error;
    QByteArray earlyStart; // a killed recording's first bytes, read while it ran
};

// When a killed recording's start is read while it runs (an earlier update of its header).
constexpr double kEarlyLookS = 3.0;

bool Have(const char *tool)
{
    return !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty();
}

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
        // A killed recording's header cannot say where its data ends: it states the packets up to
        // its last update, and what follows them is read as an object of its own.
        if (killed && (line.contains(QStringLiteral("unexpected end of file"))
                       || line.contains(QStringLiteral("unknown top-level object found"))
                       || line.contains(QStringLiteral("unknown asf object (not loaded)"))))
            continue;
        complaints << line;
    }
    if (!opened)
        complaints << QStringLiteral("VLC did not open the file with its ASF demuxer (exit %1): %2").arg(code).arg(err.right(400));
    return complaints;
}

// MPlayer with its own ASF demuxer, no output, no configuration of the machine's.
QStringList MplayerArgs()
{
    return {QStringLiteral("-noconfig"), QStringLiteral("all"), QStringLiteral("-nolirc"),
            QStringLiteral("-nocache"), QStringLiteral("-demuxer"), QStringLiteral("asf"),
            QStringLiteral("-vo"), QStringLiteral("null"), QStringLiteral("-ao"), QStringLiteral("null")};
}

// The "ID_..." values MPlayer gives for a file.
QMap<QString, QString> MplayerIdentify(const QString &file)
{
    const QString out = Run(QStringLiteral("mplayer"), MplayerArgs() + QStringList{QStringLiteral("-identify"),
                                                                                  QStringLiteral("-frames"),
                                                                                  QStringLiteral("0"), file});
    QMap<QString, QString> ids;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.startsWith(QStringLiteral("ID_")) && eq > 0)
            ids.insert(line.left(eq), line.mid(eq + 1).trimmed());
    }
    return ids;
}

// The video times (s) MPlayer's status line shows while it plays `frames` frames from `seekS` (or
// the whole file with frames 0); empty when it showed none.
QList<double> MplayerVideoTimes(const QString &file, double seekS, int frames)
{
    QStringList args = MplayerArgs();
    if (seekS > 0)
        args << QStringLiteral("-ss") << QString::number(seekS);
    if (frames > 0)
        args << QStringLiteral("-frames") << QString::number(frames);
    else
        args << QStringLiteral("-benchmark");
    const QString out = Run(QStringLiteral("mplayer"), args << file);
    static const QRegularExpression status(QStringLiteral("V:\\s*(-?[0-9.]+)"));
    QList<double> times;
    for (const QString &line : out.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = status.match(line);
        if (m.hasMatch())
            times << m.captured(1).toDouble();
    }
    return times;
}

QString MediaInfo(const QString &file, const char *inform)
{
    return Run(QStringLiteral("mediainfo"), {QStringLiteral("--Inform=") + QLatin1String(inform), file}).trimmed();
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
            if (!Have(tool))
                QFAIL(qPrintable(QStringLiteral("%1 is needed (scripts/install-deps)").arg(QLatin1String(tool))));
        // All recordings at once: the check takes as long as the longest of them.
        std::vector<std::unique_ptr<QProcess>> children;
        for (const Case &c : kCases) {
            Recorded r;
            r.file = dir_.path() + QLatin1Char('/') + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + QStringLiteral(".wmv");
            r.startedUnixS = QDateTime::currentSecsSinceEpoch();
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::SeparateChannels);
            QStringList args{r.file, QString::number(c.seconds), QString::number(c.videoRow)};
            if (c.videoPosition > 0)
                args << QString::number(c.videoPosition) << QString::number(c.audioPosition);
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
        QTest::qWait(int(kEarlyLookS * 1000));
        for (size_t i = 0; i < children.size(); ++i)
            if (kCases[i].seconds == 0) {
                QFile f(recorded_[i].file);
                if (f.open(QIODevice::ReadOnly))
                    recorded_[i].earlyStart = f.read(64 * 1024);
            }
        QTest::qWait(int((kKilledAfterS - kEarlyLookS) * 1000));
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
        // Numbered and labelled as the profile has it; the bitrates, times and sizes our reader
        // checks against what the packets hold.
        const QJsonObject streams = info.value(QStringLiteral("streams")).toObject();
        QCOMPARE(streams.size(), 2);
        QCOMPARE(streams.value(QString::number(kProfileAudioNumber)).toString(), QStringLiteral("audio"));
        QCOMPARE(streams.value(QString::number(kProfileVideoNumber)).toString(), QStringLiteral("video"));
        QCOMPARE(info.value(QStringLiteral("languages")).toArray(), QJsonArray{QLatin1String(kProfileLanguage)});
        const QJsonObject video = info.value(QStringLiteral("extended")).toObject().value(QString::number(kProfileVideoNumber)).toObject();
        QCOMPARE(video.value(QStringLiteral("time_per_frame")).toInteger(), 333333);
        QCOMPARE(video.value(QStringLiteral("buffer_ms")).toInt(), 3000);
        if (killed) {
            // Brought up to date once a second: what the header states ends at most a second (and
            // the muxer's lead of sending over presenting) before what reached the disk.
            const QJsonObject last = info.value(QStringLiteral("last_presentation_ms")).toObject();
            int lastMs = 0;
            for (const QString &number : last.keys())
                lastMs = qMax(lastMs, last.value(number).toInt());
            const int statedMs = info.value(QStringLiteral("last_stated_presentation_ms")).toInt();
            QVERIFY2(statedMs >= lastMs - 2000 && statedMs > 1000,
                     qPrintable(QStringLiteral("the header states %1 ms of the %2 ms in the file").arg(statedMs).arg(lastMs)));
        }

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

    // The header of a killed recording may have been cut off in the middle of an update (the
    // system crashed while the page was being written): any mix of an earlier header and the last
    // one, cut at any byte, one part before and the other after, still reads, by our reader and by
    // ffmpeg.
    void tornUpdate()
    {
        size_t index = 0;
        while (index < std::size(kCases) && kCases[index].seconds != 0)
            ++index;
        QVERIFY(index < std::size(kCases));
        const Recorded &r = recorded_[index];
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QFile file(r.file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        int code = 0;
        const QJsonObject info = QJsonDocument::fromJson(
                                     Run(QStringLiteral("python3"), {QStringLiteral(TESSALINE_ASFCHECK), r.file,
                                                                      QStringLiteral("--killed")}, nullptr, &code)
                                         .toUtf8())
                                     .object();
        const int headerSize = info.value(QStringLiteral("header_size")).toInt() + 50; // the data object's start too
        QVERIFY(headerSize > 50 && r.earlyStart.size() >= headerSize);
        const QByteArray earlier = r.earlyStart.left(headerSize), last = whole.left(headerSize);
        QVERIFY2(earlier != last, "the header was not brought up to date while recording");

        QTemporaryDir dir;
        QStringList variants;
        QByteArray previousA, previousB;
        for (int cut = 1; cut < headerSize; ++cut) {
            if (earlier[cut - 1] == last[cut - 1])
                continue;
            for (const QByteArray &head : {last.left(cut) + earlier.mid(cut), earlier.left(cut) + last.mid(cut)}) {
                const QString path = dir.path() + QStringLiteral("/torn%1.wmv").arg(variants.size());
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(head + whole.mid(headerSize));
                variants << path;
            }
        }
        QVERIFY(!variants.isEmpty());
        QString faults;
        Run(QStringLiteral("python3"), QStringList{QStringLiteral(TESSALINE_ASFCHECK), QStringLiteral("--torn")} + variants,
            &faults, &code);
        QVERIFY2(code == 0, qPrintable(faults.left(2000)));
        // An independent reader on the halves of a header torn in the middle.
        for (const QString &path : {variants.value(variants.size() / 2), variants.value(variants.size() / 2 + 1)}) {
            QVERIFY(FfprobePackets(path, "v:0") > 0);
            QVERIFY(FfprobePackets(path, "a:0") > 0);
        }
    }

    // Players and media-information tools believe the header: the frame rate, the codec names,
    // the duration of a killed recording, and where a seek lands by the declared bitrate.
    void otherReaders_data() { conforms_data(); }

    void otherReaders()
    {
        QFETCH(int, index);
        const Case &c = kCases[index];
        const Recorded &r = recorded_.at(size_t(index));
        const bool killed = c.seconds == 0;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        for (const char *tool : {"mplayer", "mediainfo", "exiftool"})
            if (!Have(tool))
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps)").arg(QLatin1String(tool))));

        // The frame rate from the extended stream properties (GStreamer takes it from nowhere
        // else), as MediaInfo shows it, and the codec names from the codec list.
        const testapp::MediaFileInfo discovered = testapp::Discover(r.file);
        QVERIFY2(discovered.ok, qPrintable(discovered.error));
        QVERIFY2(qAbs(discovered.fps - 30.0) < 0.01, qPrintable(QString::number(discovered.fps)));
        const QStringList video = MediaInfo(r.file, "Video;%FrameRate%|%CodecID_Description%").split(QLatin1Char('|'));
        QCOMPARE(video.value(0), QStringLiteral("30.000"));
        QCOMPARE(video.value(1), QStringLiteral("Windows Media Video 8 - %1 x %2").arg(c.width).arg(c.height));
        QVERIFY2(MediaInfo(r.file, "Audio;%CodecID_Description%").startsWith(QStringLiteral("Windows Media Audio V2 - ")),
                 qPrintable(MediaInfo(r.file, "Audio;%CodecID_Description%")));
        const QJsonObject exif = QJsonDocument::fromJson(
                                     Run(QStringLiteral("exiftool"), {QStringLiteral("-j"), QStringLiteral("-VideoCodecName"),
                                                                      QStringLiteral("-AudioCodecName"), r.file})
                                         .toUtf8())
                                     .array()
                                     .at(0)
                                     .toObject();
        QCOMPARE(exif.value(QStringLiteral("VideoCodecName")).toString(), QStringLiteral("Windows Media Video 8"));
        QCOMPARE(exif.value(QStringLiteral("AudioCodecName")).toString(), QStringLiteral("Windows Media Audio V2"));

        const QMap<QString, QString> ids = MplayerIdentify(r.file);
        QCOMPARE(ids.value(QStringLiteral("ID_VIDEO_FORMAT")), QStringLiteral("WMV2"));
        QCOMPARE(ids.value(QStringLiteral("ID_AUDIO_FORMAT")), QStringLiteral("353"));
        // MPlayer counts its times from the file's start, the preroll included.
        const double startS = ids.value(QStringLiteral("ID_START_TIME")).toDouble();

        if (killed) {
            // What the header stated up to the kill is what these players show and play.
            const double mediainfoS = MediaInfo(r.file, "General;%Duration%").toDouble() / 1000;
            QVERIFY2(mediainfoS >= 4.0, qPrintable(QStringLiteral("MediaInfo: %1 s").arg(mediainfoS)));
            const QList<double> played = MplayerVideoTimes(r.file, 0, 0);
            QVERIFY2(!played.isEmpty() && played.last() - startS >= 4.0,
                     qPrintable(QStringLiteral("MPlayer played to %1 s").arg(played.value(played.size() - 1) - startS)));
        }

        if (c.seekTest) {
            // MPlayer seeks by the maximum bitrate, then on to the next key frame.
            for (double asked : {3.0, 6.0}) {
                const QList<double> times = MplayerVideoTimes(r.file, asked, 1);
                QVERIFY2(!times.isEmpty(), "MPlayer showed no picture");
                const double landed = times.first() - startS;
                // Its status line has a tenth of a second.
                QVERIFY2(qAbs(landed - asked) <= kKeyFrameIntervalS + 0.1,
                         qPrintable(QStringLiteral("a seek to %1 s landed at %2 s").arg(asked).arg(landed)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestAsfConformance)
#include "tst_asf_conformance.moc"
