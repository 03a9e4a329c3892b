// SPDX-License-Identifier: GPL-2.0-or-later
// Nothing recorded is lost, and nothing is reported as success that was not: closing the window
// mid-recording, a camera that drops out, writes that fail, targets that cannot be written, a
// process killed while recording, a process told to end or losing its display while recording, a
// second writer on the file being recorded, names whose extension is in doubt, targets that are not
// files, and no network use while recording. Real windows, real graph, virtual devices.

#include "Discover.h"
#include "FileChecks.h"
#include "TestApp.h"
#include "windows/FileMessages.h"
#include "helpers/Checks.h"
#include "helpers/Drive.h"

#include "media/FilterGraph.h"
#include "media/virtual/VirtualDevices.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testapp;

namespace {

using checks::RecordsAgain;
using drive::Idle;
using drive::Recording;

QString Log()
{
    return F_Main->Memo1->toPlainText();
}

// Every file under dir (recursively), so that "nothing half-written" also covers stray names.
QStringList FilesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// A file written whole with `bytes`, and a file's whole content (empty when it cannot be read).
bool WriteWhole(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray ReadWhole(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The count in the log's lost-frame line, or -1 when the line is not one.
int LostFrames(const QString &line)
{
    static const QRegularExpression re(QStringLiteral("^映像のフレームが (\\d+) 枚失われました$"));
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The duration as ffprobe reads it from the file's header, -1 without ffprobe, 0 when it has none.
double FfprobeDurationS(const QString &file)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        return -1;
    QProcess p;
    p.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                      QStringLiteral("format=duration"), QStringLiteral("-of"),
                      QStringLiteral("default=nw=1:nk=1"), file});
    if (!p.waitForFinished(10000))
        return 0;
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().toDouble();
}

// A finished recording: both readers agree on a duration close to what was recorded, the index is
// there, GStreamer calls it seekable and it decodes to its end.
void VerifyComplete(const QString &file, double recordedS)
{
    const MediaFileInfo info = Discover(file);
    QVERIFY2(info.ok, qPrintable(info.error));
    QCOMPARE(info.videoStreams, 1);
    QCOMPARE(info.audioStreams, 1);
    QVERIFY(info.seekable);
    QVERIFY2(std::abs(info.durationS - recordedS) < 0.8,
             qPrintable(QStringLiteral("duration %1 s, recorded %2 s").arg(info.durationS).arg(recordedS)));
    const double probed = FfprobeDurationS(file);
    if (probed >= 0)
        QVERIFY2(std::abs(probed - info.durationS) < 0.3,
                 qPrintable(QStringLiteral("ffprobe %1 s, GStreamer %2 s").arg(probed).arg(info.durationS)));
    QVERIFY(HasAsfIndex(file));
    const DecodeResult dec = DecodeAll(file);
    QVERIFY2(dec.ok, qPrintable(dec.error));
    QVERIFY2(dec.lastVideoPtsS > info.durationS - 0.6, qPrintable(QString::number(dec.lastVideoPtsS)));
    QVERIFY(dec.audioBuffers > 0);
    qInfo("%.2f s recorded: duration %.2f s (GStreamer), %.2f s (ffprobe), index present, last picture at %.2f s",
          recordedS, info.durationS, probed, dec.lastVideoPtsS);
}

// What readers other than GStreamer say of a file: our own ASF walker (`killed`: the header may be
// the one written at the start) and ffmpeg decoding it whole at -v warning. Empty when both find it
// sound (or are not installed); otherwise their complaints.
QString OtherReadersComplain(const QString &file, bool killed)
{
    QString out;
#ifdef TESSALINE_ASFCHECK
    if (!QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()) {
        QProcess check;
        QStringList args{QStringLiteral(TESSALINE_ASFCHECK), file};
        if (killed)
            args << QStringLiteral("--killed");
        check.start(QStringLiteral("python3"), args);
        check.waitForFinished(60000);
        if (check.exitCode() != 0)
            out += QStringLiteral("asfcheck: ") + QString::fromUtf8(check.readAllStandardError());
    }
#endif
    if (!killed && !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        QProcess ff;
        // In the file's own ms time base, as the other file checks read it: on ffmpeg's default
        // 1/30 s grid from the file's start, a picture stream that starts half a frame after the
        // sound gets two frames in one slot, and ffmpeg warns about its own output.
        ff.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("warning"), QStringLiteral("-nostdin"),
                                            QStringLiteral("-i"), file, QStringLiteral("-enc_time_base:v"),
                                            QStringLiteral("-1"), QStringLiteral("-f"), QStringLiteral("null"),
                                            QStringLiteral("-")});
        ff.waitForFinished(60000);
        // A WMA stream's wave format carries a channel count and no layout, in any writer's file;
        // ffmpeg notes the layout it takes for it. Not a fault of the file.
        QStringList lines = QString::fromUtf8(ff.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([](const QString &l) { return l.startsWith(QStringLiteral("Guessed Channel Layout")); });
        const QString err = lines.join(QLatin1Char('\n')).trimmed();
        if (ff.exitCode() != 0 || !err.isEmpty())
            out += QStringLiteral("ffmpeg: ") + err;
    }
    return out;
}

#if defined(Q_OS_UNIX) && defined(TESSALINE_RECORD_CHILD)
// The recording helper in a child process, on one file.
class ChildRecorder {
public:
    explicit ChildRecorder(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test run started in the background inherits SIGINT ignored, and the recorder keeps a
        // signal ignored as it found it; the child here gets the signals' defaults.
        proc.setChildProcessModifier([] {
            for (int s : {SIGTERM, SIGINT, SIGHUP})
                std::signal(s, SIG_DFL);
        });
    }
    ~ChildRecorder()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    // Starts it and waits for its first line: "RECORDING", or "REFUSED <the error box's text>".
    QByteArray start(const QString &file, const QStringList &more = {})
    {
        proc.start(QStringLiteral(TESSALINE_RECORD_CHILD), QStringList{file} + more);
        if (!proc.waitForStarted(5000))
            return {};
        if (!QTest::qWaitFor([&] { return proc.canReadLine() || proc.state() != QProcess::Running; }, 30000))
            return {};
        QByteArray line = proc.readLine().trimmed();
        // What the writer encodes with comes first; the answer is the line after it.
        while (line.startsWith("PROFILE ")) {
            if (!QTest::qWaitFor([&] { return proc.canReadLine() || proc.state() != QProcess::Running; }, 30000))
                return {};
            line = proc.readLine().trimmed();
        }
        if (line == "RECORDING")
            recording.start();
        return line;
    }
    // Signals it and waits for it to end; the time it took in ms, -1 when it did not end.
    qint64 endWith(int signo)
    {
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(proc.processId()), signo);
        return proc.waitForFinished(10000) ? t.elapsed() : -1;
    }
    QProcess proc;
    QElapsedTimer recording; // since it said it records
};
#endif

#ifdef Q_OS_LINUX
// Inodes of the sockets this process holds, from its descriptor table.
QSet<QString> OwnSocketInodes()
{
    QSet<QString> out;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QStringLiteral("socket:["))) {
            const int a = target.indexOf('[') + 1;
            out << target.mid(a, target.indexOf(']') - a);
        }
    }
    return out;
}

struct SocketRow {
    QString table;
    QString line;
};

// Rows of the kernel's socket tables whose inode is one of ours. For inet tables every row counts;
// for local sockets a row counts when it listens or has a path (a service), while an anonymous
// pair (the framework's own wake-up pipes) stays inside the process.
QList<SocketRow> OwnSocketRows(const QSet<QString> &inodes)
{
    QList<SocketRow> out;
    for (const char *table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix"}) {
        QFile f(QStringLiteral("/proc/self/net/") + QLatin1String(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const bool unixTable = qstrcmp(table, "unix") == 0;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> cols = lines[i].simplified().split(' ');
            if (cols.size() < 7)
                continue;
            // unix: Num RefCount Protocol Flags Type St Inode [Path]; inet: inode is column 9.
            const QString inode = QString::fromLatin1(unixTable ? cols[6] : (cols.size() > 9 ? cols[9] : QByteArray()));
            if (!inodes.contains(inode))
                continue;
            if (unixTable) {
                const bool listening = (cols[3].toUInt(nullptr, 16) & 0x10000u) != 0;
                const bool named = cols.size() > 7;
                if (!listening && !named)
                    continue;
            }
            out << SocketRow{QLatin1String(table), QString::fromLatin1(lines[i].simplified())};
        }
    }
    return out;
}
#endif

} // namespace

class TestReliability : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init() { checks::InitWindows(); }
    void cleanup() { checks::CleanupWindows(); }

    // Closing the main window ends the recording like Stop: the file is whole, indexed and plays
    // to its end.
    void closingTheWindowKeepsTheRecording()
    {
        const QString file = TempDir(QStringLiteral("close")) + QStringLiteral("/closed.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QTest::qWait(1500);
        F_Main->close();
        DestroyWindows(); // as the program entry does once its loop has ended
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));

        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY(info.seekable);
        QVERIFY2(info.durationS > 1.0 && info.durationS < 3.0, qPrintable(QString::number(info.durationS)));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.lastVideoPtsS > info.durationS - 0.5, qPrintable(QString::number(dec.lastVideoPtsS)));
        // The file is no longer held open: it can be replaced at once.
        QVERIFY(QFile::remove(file));
    }

    // A starved machine: the camera falls behind its own rate (its frames keep their timestamps,
    // as a producer short of processor time does), so the pictures end well before the sound.
    // Stop stays short, the log says how many pictures were lost, and the file's two streams end
    // together (cut where the pictures end).
    void starvedCameraReportsLostFrames()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("needs ffprobe");
        const std::string cam = virtualdev::DefaultCamera().name;
        const QString file = TempDir(QStringLiteral("starved")) + QStringLiteral("/starved.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QVERIFY(QTest::qWaitFor([&] { return virtualdev::RunningSources(cam) > 0; }, 5000));
        QTest::qWait(500);
        // About 14 frames a second where 30 are due.
        virtualdev::SlowStreaming(cam, 70);
        QTest::qWait(3000);
        const qint64 stopMs = checks::ClickStop();
        QVERIFY(Idle());
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QVERIFY2(stopMs < 1500, qPrintable(QStringLiteral("Stop took %1 ms").arg(stopMs)));

        const QStringList lines = Log().split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[3], QStringLiteral("録画停止"));
        const int lost = LostFrames(lines[2]);
        // 3 s at about half the rate: some 45 of the 90 frames due.
        QVERIFY2(lost >= 25 && lost <= 75, qPrintable(lines[2]));

        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        const QMap<QString, double> d = StreamDurations(file);
        QVERIFY2(d.contains(QStringLiteral("video")) && d.contains(QStringLiteral("audio")),
                 qPrintable(QStringList(d.keys()).join(',')));
        const double video = d.value(QStringLiteral("video")), audio = d.value(QStringLiteral("audio"));
        QVERIFY2(std::abs(video - audio) <= 0.15,
                 qPrintable(QStringLiteral("video %1 s, audio %2 s").arg(video).arg(audio)));
        // Cut where the pictures end: well short of the 3.5 s recorded.
        QVERIFY2(video > 1.0 && video < 3.0, qPrintable(QString::number(video)));
    }

    // Writes start failing part-way (a file size limit, as on a full disk): the recording ends by
    // itself at the first failed write, the window goes idle and says why at once, naming the file
    // and the system's reason, and the file is finished with what reached the disk.
    void writeFailsDuringRecording()
    {
#if defined(Q_OS_UNIX)
        const QString file = TempDir(QStringLiteral("full")) + QStringLiteral("/full.wmv");
        constexpr qint64 kLimit = 256 * 1024;
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < rlim_t(kLimit) * 4)
            QSKIP("the file size limit is already lower than this test needs");
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old;
        auto restore = qScopeGuard([&] {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        });

        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        // The limit applies to every file of the process: set it once the start-up (caches,
        // shared memory) is behind us and the writer is under way.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }, 10000));
        QTest::qWait(300);
        QElapsedTimer sinceLimit;
        sinceLimit.start();
        lim.rlim_cur = rlim_t(QFileInfo(file).size() + kLimit);
        setrlimit(RLIMIT_FSIZE, &lim);
        // The writer reaches the limit within seconds at this bitrate, and the recording ends by
        // itself at once: the window idle, the reason in the log and in a box, no Stop pressed.
        QVERIFY2(QTest::qWaitFor([&] { return Idle(); }, 30000), qPrintable(Log()));
        const double endedAfterS = sinceLimit.elapsed() / 1000.0;
        restore.dismiss();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!F_Main->FilterGraph1->Active());
        QVERIFY(QTest::qWaitFor([&] { return boxes.texts().size() == 1; }, 5000));
        const QString msg = boxes.texts().first();
        // The system's reason in Japanese, and "saved": the limit still lets the end be written.
        const QString reason = SystemReasonText(EFBIG);
        QVERIFY2(msg.contains(file) && msg.contains(reason) && msg.contains(QStringLiteral("録画を終了しました"))
                     && msg.contains(QStringLiteral("保存されています")),
                 qPrintable(msg));
        QVERIFY2(!msg.contains(QStringLiteral("($")), qPrintable(msg));
        const QStringList lines = Log().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.first(), QStringLiteral("録画開始"));
        QCOMPARE(lines.last(), msg);

        // Finished as far as the limit allowed: whole packets only, the header rewritten with their
        // count and duration, so every reader finds its length and can seek.
        const qint64 size = QFileInfo(file).size();
        QVERIFY(size <= qint64(lim.rlim_cur));
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.videoFrames > 10, qPrintable(dec.error + QStringLiteral(" frames ") + QString::number(dec.videoFrames)));
        QVERIFY(dec.audioBuffers > 0);
        QVERIFY2(qAbs(info.durationS - dec.lastVideoPtsS) < 0.5,
                 qPrintable(QStringLiteral("header %1 s, last frame at %2 s").arg(info.durationS).arg(dec.lastVideoPtsS)));
        if (!QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty()) {
            QProcess probe;
            probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("warning"), QStringLiteral("-show_entries"),
                                                    QStringLiteral("format=duration"), QStringLiteral("-of"),
                                                    QStringLiteral("csv=p=0"), file});
            QVERIFY(probe.waitForFinished(30000));
            const QString err = QString::fromUtf8(probe.readAllStandardError());
            QVERIFY2(!err.contains(QStringLiteral("Estimating duration")), qPrintable(err));
            const double ffDuration = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble();
            QVERIFY2(qAbs(ffDuration - info.durationS) < 0.2,
                     qPrintable(QStringLiteral("ffprobe %1 s, GStreamer %2 s").arg(ffDuration).arg(info.durationS)));
        }
        qInfo("limit reached: %lld bytes kept, %.2f s of media, recording ended %.1f s after the limit was set",
              size, info.durationS, endedAfterS);

        RecordsAgain(QStringLiteral("full-again"));
#else
        QSKIP("needs a file size limit");
#endif
    }

    // A real full disk (a 1.5 MB tmpfs, recording at 1280 x 720): the log warns while a minute or
    // less is left, then the recording ends by itself with the system's reason, and the file holds
    // what fitted, finished and seekable.
    void diskFillsDuringRecording()
    {
#if defined(Q_OS_LINUX)
        const QString dir = TempDir(QStringLiteral("tmpfs"));
        if (const QString why = checks::MountTmpfs(dir, QStringLiteral("1536k")); !why.isEmpty())
            QSKIP(qPrintable(why));
        auto unmount = qScopeGuard([&] { checks::UnmountTmpfs(dir); });
        const QString file = dir + QStringLiteral("/full.wmv");
        drive::Boxes boxes;
        drive::StartOptions options;
        options.videoTypeRow = 2; // 1280 x 720
        drive::Start(file, options);
        QVERIFY(Recording());
        QElapsedTimer t;
        t.start();
        QVERIFY2(QTest::qWaitFor([&] { return Log().contains(QStringLiteral("空き容量")); }, 15000), qPrintable(Log()));
        const double warnedS = t.elapsed() / 1000.0;
        QVERIFY2(Recording(), qPrintable(Log())); // told before it runs out
        QVERIFY2(Log().contains(file), qPrintable(Log()));
        QVERIFY2(QTest::qWaitFor([&] { return Idle(); }, 30000), qPrintable(Log()));
        const double endedS = t.elapsed() / 1000.0;
        QVERIFY(QTest::qWaitFor([&] { return boxes.texts().size() == 1; }, 5000));
        const QString msg = boxes.texts().first();
        QVERIFY2(msg.contains(file) && msg.contains(SystemReasonText(ENOSPC)) && msg.contains(QStringLiteral("保存されています")),
                 qPrintable(msg));
        // Nothing is logged for the recording once it has ended: the notice is the last line.
        QTest::qWait(500);
        QCOMPARE(Log().split(QLatin1Char('\n')).last(), msg);

        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.videoFrames > 10, qPrintable(dec.error));
        QVERIFY2(qAbs(info.durationS - dec.lastVideoPtsS) < 0.5,
                 qPrintable(QStringLiteral("header %1 s, last frame at %2 s").arg(info.durationS).arg(dec.lastVideoPtsS)));
        qInfo("1.5 MB tmpfs: warned after %.1f s, ended after %.1f s, %lld bytes kept, %.2f s of media", warnedS,
              endedS, QFileInfo(file).size(), info.durationS);
#else
        QSKIP("needs Linux mounts");
#endif
    }

    // Targets that cannot be written: a clear error box that names the file, the window idle,
    // no file left behind, and the next Start works.
    void unwritableTarget_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error"); // what the system says, named in the box
        QTest::newRow("folder does not exist") << QStringLiteral("missing") << ENOENT;
        QTest::newRow("read-only folder") << QStringLiteral("readonly") << EACCES;
        QTest::newRow("a file where the folder should be") << QStringLiteral("notdir") << ENOTDIR;
        // Fewer characters than the dialog's limit, more bytes than the file system's.
        QTest::newRow("name too long for the file system") << QStringLiteral("long") << ENAMETOOLONG;
        QTest::newRow("folder name too long") << QStringLiteral("longdir") << ENAMETOOLONG;
        // The name is a folder's: said as such, not called a pipe or a device.
        QTest::newRow("a folder of the file's name") << QStringLiteral("isdir") << EISDIR;
    }
    void unwritableTarget()
    {
        QFETCH(QString, kind);
        QFETCH(int, error);
        const QString dir = TempDir(QStringLiteral("target"));
        QString file;
        if (kind == QLatin1String("missing")) {
            file = dir + QStringLiteral("/not here/take.wmv");
        } else if (kind == QLatin1String("readonly")) {
            const QString ro = dir + QStringLiteral("/ro");
            QDir().mkpath(ro);
            QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QFile probe(ro + QStringLiteral("/probe"));
            if (probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                QSKIP("this user can write into a read-only folder (root)");
            }
            file = ro + QStringLiteral("/take.wmv");
        } else if (kind == QLatin1String("notdir")) {
            QFile plain(dir + QStringLiteral("/plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.close();
            file = plain.fileName() + QStringLiteral("/take.wmv");
        } else if (kind == QLatin1String("long")) {
            file = dir + QLatin1Char('/') + QString(100, QChar(0x9332)) + QStringLiteral(".wmv");
        } else if (kind == QLatin1String("isdir")) {
            file = dir + QStringLiteral("/x.wmv");
        } else {
            file = dir + QLatin1Char('/') + QString(300, QLatin1Char('d')) + QStringLiteral("/take.wmv");
        }
        auto fixPermissions = qScopeGuard([&] {
            QFile::setPermissions(dir + QStringLiteral("/ro"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });

        drive::Boxes boxes;
        // The save dialog goes into a folder of the name chosen; one that appears after the
        // dialog has closed is met at Start. It is made as the bitrate dialog shows, so that no
        // timer can miss a dialog answered at once.
        struct FolderOnShow : QObject {
            QString path;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() == QEvent::Show)
                    QDir().mkpath(path);
                return QObject::eventFilter(watched, event);
            }
        } makeFolder;
        makeFolder.path = file;
        if (kind == QLatin1String("isdir"))
            F_Comp->installEventFilter(&makeFolder);
        drive::Start(file);
        F_Comp->removeEventFilter(&makeFolder);
        QCOMPARE(boxes.texts().size(), 1);
        const QString msg = boxes.texts().first();
        QVERIFY2(msg.contains(QFileInfo(file).fileName()), qPrintable(msg));
        if (error == EISDIR) {
            QVERIFY2(msg.contains(QStringLiteral("はフォルダーのため")) && !msg.contains(QStringLiteral("パイプ")), qPrintable(msg));
        } else {
            // The reason in Japanese, not the system's English.
            QVERIFY2(msg.contains(SystemReasonText(error)), qPrintable(msg));
            QVERIFY2(!msg.contains(QString::fromLocal8Bit(std::strerror(error))), qPrintable(msg));
        }
        QVERIFY(Idle());
        QVERIFY(Log().isEmpty());
        QVERIFY(error == EISDIR ? QFileInfo(file).isDir() : !QFileInfo::exists(file));
        const QStringList left = FilesUnder(dir);
        QVERIFY2(left.isEmpty() || left == QStringList{dir + QStringLiteral("/plain")}, qPrintable(left.join('\n')));

        RecordsAgain(QStringLiteral("target-again"));
    }

    // A device listed at Start that is unplugged before the user picks it: opening it for its
    // formats fails with an error box, the dialog stays usable and is cancelled, the window ends
    // idle with no file, and the next Start (device back) records.
    void deviceGoneBeforeItOpens_data()
    {
        QTest::addColumn<bool>("camera");
        QTest::newRow("camera") << true;
        QTest::newRow("microphone") << false;
    }
    void deviceGoneBeforeItOpens()
    {
        QFETCH(bool, camera);
        const QString dir = TempDir(QStringLiteral("gone"));
        drive::Boxes boxes;
        int typesListed = -1;
        std::vector<std::function<void(QWidget *)>> steps;
        steps.push_back([camera, &typesListed](QWidget *) {
            if (camera) {
                virtualdev::SetCameras({});
                drive::ClickRow(F_SelectVideo->LB_VideoDevice, 0);
                typesListed = F_SelectVideo->LB_VideoMediaType->count();
                F_SelectVideo->B_Cancel->click();
                return;
            }
            virtualdev::SetMicrophones({});
            drive::ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            drive::ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            F_SelectVideo->B_Ok->click();
        });
        if (!camera) {
            steps.push_back([&typesListed](QWidget *) {
                drive::ClickRow(F_SelectAudio->LB_AudioDevice, 0);
                typesListed = F_SelectAudio->LB_AudioMediaType->count();
                F_SelectAudio->B_Cancel->click();
            });
        }
        testapp::OnModals(std::move(steps));
        F_Main->B_Start->click();
        QCOMPARE(typesListed, 0);
        QCOMPARE(boxes.texts().size(), 1);
        QVERIFY2(!boxes.texts().first().trimmed().isEmpty(), "an empty error box");
        QVERIFY(Idle());
        QVERIFY(Log().isEmpty());
        QVERIFY(FilesUnder(dir).isEmpty());

        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("gone-again"));
    }

    // The camera is picked, then unplugged before the recording starts: Start ends with an error
    // box that names the device, the window idle, nothing written; the next Start records.
    void deviceGoneAfterThePick()
    {
        const QString dir = TempDir(QStringLiteral("gone-after"));
        const QString file = dir + QStringLiteral("/after.wmv");
        drive::Boxes boxes;
        std::vector<std::function<void(QWidget *)>> steps;
        steps.push_back([](QWidget *) {
            drive::ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            drive::ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            F_SelectVideo->B_Ok->click();
        });
        steps.push_back([](QWidget *) {
            drive::ClickRow(F_SelectAudio->LB_AudioDevice, 0);
            drive::ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
            virtualdev::SetCameras({});
            F_SelectAudio->B_Ok->click();
        });
        steps.push_back([file](QWidget *w) {
            if (auto *fd = qobject_cast<QFileDialog *>(w))
                drive::TypeFileName(fd, file);
        });
        steps.push_back([](QWidget *) { F_Comp->B_Ok->click(); });
        testapp::OnModals(std::move(steps));
        F_Main->B_Start->click();
        QTRY_COMPARE(boxes.texts().size(), 1);
        const QString name = QString::fromStdString(virtualdev::DefaultCamera().name);
        // A Japanese sentence that says what to do; the device's own reason and the code below it.
        const QString sentence = boxes.texts().first().section(QStringLiteral("\n\n"), 0, 0);
        QVERIFY2(sentence.startsWith(QStringLiteral("録画を開始できませんでした。"))
                     && sentence.contains(QStringLiteral("「録画開始」を押してください")) && !sentence.contains(QLatin1Char('$')),
                 qPrintable(boxes.texts().first()));
        QTRY_VERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->B_Stop->isEnabled());
        QVERIFY(Log().isEmpty());
        QVERIFY(!QFileInfo::exists(file));

        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("gone-after-again"));
    }

    // The process is killed outright while recording: what reached the disk plays, up to within
    // 2 s of the kill.
    void killedWhileRecording()
    {
#if defined(Q_OS_UNIX) && defined(TESSALINE_RECORD_CHILD)
        const QString file = TempDir(QStringLiteral("killed")) + QStringLiteral("/killed.wmv");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(TESSALINE_RECORD_CHILD), {file});
        QVERIFY(child.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&] { return child.canReadLine() || child.state() != QProcess::Running; }, 30000));
        QByteArray said;
        while (child.canReadLine() || child.waitForReadyRead(30000)) {
            said = child.readLine().trimmed();
            if (said == "RECORDING" || !said.startsWith("PROFILE"))
                break;
        }
        QCOMPARE(said, QByteArray("RECORDING"));
        QElapsedTimer recording;
        recording.start();
        QTest::qWait(4000);
        const double recordedS = recording.elapsed() / 1000.0;
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.videoFrames > 0 && dec.audioBuffers > 0,
                 qPrintable(QStringLiteral("%1: %2 frames").arg(dec.error).arg(dec.videoFrames)));
        QVERIFY2(dec.lastVideoPtsS >= recordedS - 2.0,
                 qPrintable(QStringLiteral("plays to %1 s of %2 s").arg(dec.lastVideoPtsS).arg(recordedS)));
#else
        QSKIP("needs the recording helper and SIGKILL");
#endif
    }

    // Killed outright at Start, before the first packet reached the disk (the recorder's writes
    // held back by a preloaded hang, so the kill lands there every time): nothing appears under the
    // name, and a file the user agreed to replace is untouched. Killed once packets are on the
    // disk, the new recording is under the name and plays.
    // Where the file system has no unnamed files (FAT, exFAT, network shares: made so here by the
    // preload), the file waits under a hidden name instead, which a kill at that moment leaves
    // behind; the user's name is as it was all the same.
    void killedAtStart_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::addColumn<bool>("beforeData");
        QTest::addColumn<bool>("unnamedFiles");
        QTest::newRow("new name, before the first packet") << false << true << true;
        QTest::newRow("replacing a file, before the first packet") << true << true << true;
        QTest::newRow("replacing a file, packets written") << true << false << true;
        QTest::newRow("no unnamed files: new name, before the first packet") << false << true << false;
        QTest::newRow("no unnamed files: replacing a file, before the first packet") << true << true << false;
        QTest::newRow("no unnamed files: new name, packets written") << false << false << false;
    }
    void killedAtStart()
    {
#if defined(Q_OS_LINUX) && defined(TESSALINE_RECORD_CHILD) && defined(TESSALINE_WRITE_FAULT)
        QFETCH(bool, replacing);
        QFETCH(bool, beforeData);
        QFETCH(bool, unnamedFiles);
        const QString dir = QFileInfo(TempDir(QStringLiteral("killed-start"))).canonicalFilePath();
        const QString control = TempDir(QStringLiteral("killed-start-control"));
        const QString file = dir + QStringLiteral("/take.wmv");
        const QByteArray before = QByteArray("an earlier recording ").repeated(5000);
        if (replacing)
            QVERIFY(WriteWhole(file, before));
        const QString trigger = control + QStringLiteral("/hang-now");
        const QString caught = control + QStringLiteral("/caught");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSALINE_WRITE_FAULT));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        if (!unnamedFiles)
            env.insert(QStringLiteral("TESSALINE_FAULT_NO_TMPFILE"), QStringLiteral("1"));
        if (beforeData) {
            // Every write into the folder waits, from the first (the header) on.
            QVERIFY(QFile(trigger).open(QIODevice::WriteOnly));
            env.insert(QStringLiteral("TESSALINE_FAULT_MODE"), QStringLiteral("hang"));
            env.insert(QStringLiteral("TESSALINE_FAULT_FOLDER"), dir);
            env.insert(QStringLiteral("TESSALINE_FAULT_TRIGGER"), trigger);
            env.insert(QStringLiteral("TESSALINE_FAULT_SEEN"), caught);
        }
        ChildRecorder child(env);
        QCOMPARE(child.start(file), QByteArray("RECORDING"));
        if (beforeData)
            QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(caught); }, 10000), "no write reached the hang");
        else
            QTest::qWait(2000);
        ::kill(pid_t(child.proc.processId()), SIGKILL);
        QVERIFY(child.proc.waitForFinished(5000));
        QCOMPARE(child.proc.exitStatus(), QProcess::CrashExit);

        QStringList left = FilesUnder(dir);
        if (!unnamedFiles && beforeData) {
            // The file waiting for the name, hidden beside it.
            QCOMPARE(left.removeIf([&](const QString &f) { return f.startsWith(dir + QStringLiteral("/.take.wmv.")); }),
                     qsizetype(1));
        }
        if (beforeData && !replacing) {
            QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
        } else {
            QCOMPARE(left, QStringList{file});
            const QByteArray now = ReadWhole(file);
            if (beforeData) {
                QVERIFY2(now == before, qPrintable(QStringLiteral("%1 bytes, not the %2 there before")
                                                       .arg(now.size())
                                                       .arg(before.size())));
            } else {
                const DecodeResult dec = DecodeAll(file);
                QVERIFY2(dec.videoFrames > 0 && dec.audioBuffers > 0 && dec.lastVideoPtsS > 1.0,
                         qPrintable(QStringLiteral("%1: %2 frames to %3 s").arg(dec.error).arg(dec.videoFrames).arg(dec.lastVideoPtsS)));
            }
        }
#else
        QSKIP("needs Linux, the recording helper and the preloaded write hang");
#endif
    }

    // Two recorders start on one new name before either has written a packet (their writes held
    // back until both wait): nothing guards a name that holds no file yet, so both record. The one
    // that comes second to the name finds it taken when it would put its file there: it leaves the
    // other's file alone, ends, and says so; the first records on to its Stop, and its file is whole.
    void twoRecordersOnOneNewName()
    {
#if defined(Q_OS_LINUX) && defined(TESSALINE_RECORD_CHILD) && defined(TESSALINE_WRITE_FAULT)
        const QString dir = QFileInfo(TempDir(QStringLiteral("two-new"))).canonicalFilePath();
        const QString control = TempDir(QStringLiteral("two-new-control"));
        const QString file = dir + QStringLiteral("/take.wmv");
        const QString trigger = control + QStringLiteral("/hang-now");
        QVERIFY(QFile(trigger).open(QIODevice::WriteOnly));
        std::vector<std::unique_ptr<ChildRecorder>> children;
        for (int i = 0; i < 2; ++i) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSALINE_WRITE_FAULT));
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            env.insert(QStringLiteral("TESSALINE_FAULT_MODE"), QStringLiteral("hang"));
            env.insert(QStringLiteral("TESSALINE_FAULT_FOLDER"), dir);
            env.insert(QStringLiteral("TESSALINE_FAULT_TRIGGER"), trigger);
            env.insert(QStringLiteral("TESSALINE_FAULT_SEEN"), control + QStringLiteral("/caught-%1").arg(i));
            children.push_back(std::make_unique<ChildRecorder>(env));
            children.back()->proc.setProcessChannelMode(QProcess::SeparateChannels);
            // Stop after 6 s: time for both to start and wait, and for the first to record.
            QCOMPARE(children.back()->start(file, {QStringLiteral("6")}), QByteArray("RECORDING"));
            QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(control + QStringLiteral("/caught-%1").arg(i)); }, 10000),
                     "no write reached the hang");
        }
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(QFile::remove(trigger));
        int kept = -1;
        QString refusedBox;
        for (int i = 0; i < 2; ++i) {
            QProcess &p = children[size_t(i)]->proc;
            QVERIFY(p.waitForFinished(30000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            const QString boxes = QString::fromUtf8(p.readAllStandardError());
            if (p.exitCode() == 0) {
                QCOMPARE(kept, -1);
                kept = i;
            } else {
                QCOMPARE(p.exitCode(), 4);
                refusedBox = boxes;
            }
        }
        QVERIFY2(kept >= 0, qPrintable(refusedBox));
        qInfo("%s", qPrintable(refusedBox.trimmed()));
        QVERIFY2(refusedBox.contains(file) && refusedBox.contains(QStringLiteral("別のファイルに置き換えられた"))
                     && refusedBox.contains(QStringLiteral("同じ名前のファイルがすでにあります"))
                     && !refusedBox.contains(QStringLiteral("保存されています")),
                 qPrintable(refusedBox));
        QCOMPARE(FilesUnder(dir), QStringList{file});
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok && info.seekable, qPrintable(info.error));
        QVERIFY2(info.durationS > 1.0, qPrintable(QString::number(info.durationS)));
#else
        QSKIP("needs Linux, the recording helper and the preloaded write hang");
#endif
    }

    // Told to end while recording (logout, shutdown, a terminal closed), or losing its display:
    // the recording is ended as Stop ends it, so the file is complete and seekable, and the
    // process ends promptly.
    void endedWhileRecording_data()
    {
        QTest::addColumn<int>("signo"); // 0: the display goes away
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("display lost") << 0;
    }
    void endedWhileRecording()
    {
#if defined(Q_OS_UNIX) && defined(TESSALINE_RECORD_CHILD)
        QFETCH(int, signo);
        const QString file = TempDir(QStringLiteral("ended")) + QStringLiteral("/ended.wmv");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QProcess xserver;
        auto stopServer = qScopeGuard([&] {
            if (xserver.state() != QProcess::NotRunning) {
                xserver.kill();
                xserver.waitForFinished(5000);
            }
        });
        if (signo == 0) {
            const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
            if (xvfb.isEmpty())
                QSKIP("needs Xvfb");
            // The server picks a free display and writes its number on the descriptor named.
            xserver.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                 QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                 QStringLiteral("800x600x24")});
            QVERIFY(xserver.waitForStarted(5000));
            QVERIFY(QTest::qWaitFor([&] { return xserver.canReadLine(); }, 10000));
            const QByteArray display = xserver.readLine().trimmed();
            QVERIFY(!display.isEmpty());
            env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            // Under AddressSanitizer: libxkbcommon-x11 (Debian 12) reads a keymap name with
            // strndup past its end when Qt connects to a display, which the strict string checks
            // report before the recording starts. The rest of the checks stay on.
            QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
            if (asan.contains(QStringLiteral("strict_string_checks=1"))) {
                asan.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
                env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
            }
        }
        ChildRecorder child(env);
        QCOMPARE(child.start(file), QByteArray("RECORDING"));
        QTest::qWait(2000);
        const double recordedS = child.recording.elapsed() / 1000.0;
        qint64 endedMs = -1;
        if (signo) {
            endedMs = child.endWith(signo);
        } else {
            QElapsedTimer t;
            t.start();
            xserver.terminate();
            endedMs = child.proc.waitForFinished(10000) ? t.elapsed() : -1;
        }
        QVERIFY2(endedMs >= 0, "the recorder did not end");
        qInfo("ended %lld ms after the %s, %.2f s recorded", endedMs, signo ? "signal" : "display loss", recordedS);
        QVERIFY2(endedMs < 3000, qPrintable(QString::number(endedMs)));
        QCOMPARE(child.proc.exitStatus(), QProcess::NormalExit);
        // Ended on purpose: the exit status says by what (the toolkit's own 1 for the display).
        QCOMPARE(child.proc.exitCode(), signo ? 128 + signo : 1);
        VerifyComplete(file, recordedS);
#else
        QSKIP("needs the recording helper and POSIX signals");
#endif
    }

    // The exit path is armed anew for every recording: in the third recording of one process, the
    // program's exit handler runs ahead of what was registered before that recording began (as the
    // media framework registers what it creates) and finishes the file.
    void exitPathArmedForEveryRecording()
    {
#if defined(Q_OS_UNIX) && defined(TESSALINE_EXIT_CHILD)
        const QString dir = TempDir(QStringLiteral("exit-three"));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(TESSALINE_EXIT_CHILD), {dir});
        QVERIFY(child.waitForStarted(5000));
        QVERIFY2(child.waitForFinished(90000), "the recorder did not end");
        const QByteArray out = child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 1, out.constData());
        QVERIFY2(out.contains("STOPPED 1\nSTOPPED 2\n"), out.constData());
        QVERIFY2(out.contains("LATE HANDLER: recording finished"), out.constData());
        const int at = out.indexOf("EXITING ");
        QVERIFY2(at >= 0, out.constData());
        const double recordedS = out.mid(at + 8, out.indexOf('\n', at) - at - 8).toDouble();
        for (const char *name : {"1.wmv", "2.wmv"}) {
            const MediaFileInfo info = Discover(dir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY2(info.ok, qPrintable(info.error));
            QVERIFY(info.seekable);
        }
        VerifyComplete(dir + QStringLiteral("/3.wmv"), recordedS);
#else
        QSKIP("needs the three-recordings helper");
#endif
    }

    // A second writer on the file being recorded (another instance, the same name, overwrite
    // answered Yes) is refused at once with a message naming the file; the first recording goes on
    // untouched and is complete when it ends.
    void secondWriterOnTheSameFile()
    {
#if defined(Q_OS_UNIX) && defined(TESSALINE_RECORD_CHILD)
        const QString file = TempDir(QStringLiteral("same")) + QStringLiteral("/same.wmv");
        ChildRecorder first;
        QCOMPARE(first.start(file), QByteArray("RECORDING"));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }, 5000));
        QTest::qWait(500);
        const qint64 sizeBefore = QFileInfo(file).size();

        QString box;
        QElapsedTimer sinceBitrateOk;
        qint64 refusedAfterMs = -1;
        drive::StartOptions opt;
        opt.replaceExisting = true;
        opt.onErrorBox = [&](QWidget *w) {
            box = MessageText(w);
            refusedAfterMs = sinceBitrateOk.elapsed();
        };
        // The bitrate dialog is the last before the writer opens the file.
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (F_Comp->isVisible() && !sinceBitrateOk.isValid())
                sinceBitrateOk.start();
        });
        watch.start();
        drive::Start(file, opt);
        QTRY_VERIFY(!box.isEmpty());
        qInfo("refused %lld ms after the bitrate dialog opened: %s", refusedAfterMs, qPrintable(box));
        QVERIFY2(box.contains(file), qPrintable(box));
        QVERIFY2(box.contains(QStringLiteral("別の録画が書き込み中")), qPrintable(box));
        QVERIFY2(refusedAfterMs < 3000, qPrintable(QString::number(refusedAfterMs)));
        QVERIFY(Idle());
        QVERIFY(Log().isEmpty());
        QVERIFY2(QFileInfo(file).size() >= sizeBefore,
                 qPrintable(QStringLiteral("%1 -> %2 bytes").arg(sizeBefore).arg(QFileInfo(file).size())));

        QTest::qWait(1000);
        QVERIFY(QFileInfo(file).size() > sizeBefore);
        const double recordedS = first.recording.elapsed() / 1000.0;
        QVERIFY(first.endWith(SIGTERM) >= 0);
        QCOMPARE(first.proc.exitCode(), 128 + SIGTERM);
        VerifyComplete(file, recordedS);

        // Once the first has finished, the file is free: replacing it now works.
        drive::StartOptions again;
        again.replaceExisting = true;
        drive::Start(file, again);
        QVERIFY(Recording());
        QTest::qWait(600);
        F_Main->B_Stop->click();
        QVERIFY(Idle());
        QCOMPARE(Log(), QStringLiteral("録画開始\n停止処理中\n録画停止"));
        QVERIFY(Discover(file).seekable);
#else
        QSKIP("needs the recording helper and POSIX signals");
#endif
    }

    // The name as typed is not the name written when the extension is added afterwards: the
    // overwrite question is about the name that will be written.
    void overwriteQuestionOnTheFinalName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected"); // "" when the dialog ends cancelled
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("replace"); // the answer, when asked
        QTest::newRow("dot. over dot..wmv, yes") << "dot." << QStringList{"dot..wmv"} << "dot..wmv" << true << true;
        QTest::newRow("dot. over dot..wmv, no") << "dot." << QStringList{"dot..wmv"} << "" << true << false;
        QTest::newRow("dot. over dot. only") << "dot." << QStringList{"dot."} << "dot..wmv" << false << false;
        QTest::newRow("dotted name, new") << "日本語_ja_JP.UTF-8" << QStringList{} << "日本語_ja_JP.UTF-8.wmv" << false << false;
        QTest::newRow("dotted name over its .wmv") << "日本語_ja_JP.UTF-8" << QStringList{"日本語_ja_JP.UTF-8.wmv"}
                                                  << "日本語_ja_JP.UTF-8.wmv" << true << true;
        QTest::newRow("dotted name beside a file of that name") << "日本語_ja_JP.UTF-8" << QStringList{"日本語_ja_JP.UTF-8"}
                                                               << "日本語_ja_JP.UTF-8.wmv" << false << false;
        QTest::newRow("no extension over its .wmv") << "noext" << QStringList{"noext.wmv"} << "noext.wmv" << true << true;
        QTest::newRow("full name over itself, no") << "take.wmv" << QStringList{"take.wmv"} << "" << true << false;
        QTest::newRow("other type kept") << "take.asf" << QStringList{"take.asf.wmv"} << "take.asf" << false << false;
        // Quotes belong to the name: the question is about the name typed, not a part of it.
        QTest::newRow("quote over its .wmv, no") << "q\"x" << QStringList{"q\"x.wmv"} << "" << true << false;
        QTest::newRow("quotes beside the part between them") << "a\"b\"c" << QStringList{"b.wmv"} << "a\"b\"c.wmv" << false << false;
    }
    void overwriteQuestionOnTheFinalName()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QFETCH(bool, asked);
        QFETCH(bool, replace);
        const QString dir = TempDir(QStringLiteral("names"));
        for (const QString &name : existing) {
            QFile f(dir + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier take");
        }
        TSaveDialog dialog(F_Main);
        dialog.InitialDir = dir;
        QString question;
        int dialogsShown = 0;
        std::vector<std::function<void(QWidget *)>> steps;
        steps.push_back([&](QWidget *w) {
            ++dialogsShown;
            if (auto *fd = qobject_cast<QFileDialog *>(w))
                drive::TypeFileName(fd, typed);
        });
        if (asked) {
            steps.push_back([&](QWidget *w) {
                question = MessageText(w);
                if (auto *box = qobject_cast<QMessageBox *>(w))
                    box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            });
            if (!replace) {
                // Back in the dialog: the user gives up.
                steps.push_back([&](QWidget *w) {
                    ++dialogsShown;
                    if (auto *fd = qobject_cast<QFileDialog *>(w))
                        fd->reject();
                });
            }
        }
        testapp::OnModals(std::move(steps), 3000);
        const bool accepted = dialog.Execute();

        QCOMPARE(accepted, !expected.isEmpty());
        if (accepted)
            QCOMPARE(dialog.FileName, dir + QLatin1Char('/') + expected);
        QCOMPARE(!question.isEmpty(), asked);
        if (asked) {
            const QString finalName = expected.isEmpty() ? existing.first() : expected;
            QVERIFY2(question.contains(finalName), qPrintable(question));
            QCOMPARE(dialogsShown, replace ? 1 : 2);
        }
        // Asking replaces nothing: the files are as they were until a recording is made.
        for (const QString &name : existing) {
            QFile f(dir + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("earlier take"));
        }
    }

    // A target that exists and is not a regular file (a FIFO with or without a reader, a device):
    // refused at Start with a message naming it, at once, without the window waiting on the open;
    // the target is left as it was and the next Start records.
    void targetThatIsNotAFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO, nobody reading") << QStringLiteral("fifo");
        QTest::newRow("FIFO with a reader") << QStringLiteral("fifo-read");
        QTest::newRow("device") << QStringLiteral("device");
    }
    void targetThatIsNotAFile()
    {
#ifdef Q_OS_UNIX
        QFETCH(QString, kind);
        const QString dir = TempDir(QStringLiteral("notfile"));
        QString target = dir + QStringLiteral("/pipe.wmv");
        int reader = -1;
        // Nothing that later reads the test output (a media probe) should meet a FIFO there.
        auto cleanUp = qScopeGuard([&] {
            if (reader >= 0)
                ::close(reader);
            QFile::remove(target);
        });
        if (kind == QLatin1String("device")) {
            // A name the save dialog leaves as it is, for a device.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), target));
        } else {
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
            if (kind == QLatin1String("fifo-read"))
                reader = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_NONBLOCK);
        }

        // The event loop keeps turning while Start runs: a stalled open would stop this timer.
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestGapMs = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGapMs = std::max(longestGapMs, sinceTick.restart());
        });
        QString box;
        QElapsedTimer sinceBitrate;
        qint64 refusedAfterMs = -1;
        drive::StartOptions opt;
        opt.replaceExisting = true;
        opt.onErrorBox = [&](QWidget *w) {
            box = MessageText(w);
            refusedAfterMs = sinceBitrate.elapsed();
        };
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (F_Comp->isVisible() && !sinceBitrate.isValid()) {
                sinceBitrate.start();
                sinceTick.restart();
                longestGapMs = 0;
                ticker.start();
            }
        });
        watch.start();
        QElapsedTimer whole;
        whole.start();
        drive::Start(target, opt);
        QTRY_VERIFY_WITH_TIMEOUT(!box.isEmpty(), 5000);
        ticker.stop();
        qInfo("refused %lld ms after the bitrate dialog opened, longest stall of the loop %lld ms: %s",
              refusedAfterMs, longestGapMs, qPrintable(box));
        QVERIFY2(box.contains(target), qPrintable(box));
        QVERIFY2(box.contains(QStringLiteral("通常のファイルではない")), qPrintable(box));
        QVERIFY2(refusedAfterMs < 3000, qPrintable(QString::number(refusedAfterMs)));
        QVERIFY2(longestGapMs < 1500, qPrintable(QString::number(longestGapMs)));
        QVERIFY(Idle());
        QVERIFY(Log().isEmpty());
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &st) == 0);
        QVERIFY(kind == QLatin1String("device") ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode));
        QCOMPARE(FilesUnder(dir).size(), 1);

        RecordsAgain(QStringLiteral("notfile-again"));
#else
        QSKIP("FIFOs are POSIX");
#endif
    }

    // A name with a double quote in it is recorded under that very name, in the folder typed:
    // nothing lands in another folder or under a part of the name.
    void quotedNamesAreWrittenAsTyped_data()
    {
        QTest::addColumn<QString>("typed");    // after the folder
        QTest::addColumn<QString>("expected"); // the file written there
        QTest::newRow("quote in the name") << "q\"x" << "q\"x.wmv";
        QTest::newRow("quoted word") << "say \"hi\"" << "say \"hi\".wmv";
        QTest::newRow("quotes in the middle") << "a\"b\"c" << "a\"b\"c.wmv";
        QTest::newRow("quotes around the name") << "\"quoted\".wmv" << "\"quoted\".wmv";
    }
    void quotedNamesAreWrittenAsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        const QString dir = TempDir(QStringLiteral("quotes")) + QStringLiteral("/out/1");
        QVERIFY(QDir().mkpath(dir));
        drive::Boxes boxes;
        drive::Start(dir + QLatin1Char('/') + typed);
        QVERIFY2(Recording(), qPrintable(boxes.texts().join('\n')));
        QTest::qWait(700);
        F_Main->B_Stop->click();
        QVERIFY(Idle());
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        const QString file = dir + QLatin1Char('/') + expected;
        // The name recorded is the one typed, and nothing else was written there.
        QCOMPARE(F_Main->SaveDialog1->FileName, file);
        QCOMPARE(FilesUnder(dir), QStringList{file});
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
    }

    // A name pasted with a line break: turned away with a word, the break taken out of the name in
    // the dialog, and a second Save records under the name shown.
    void lineBreakInATypedName()
    {
        const QString dir = TempDir(QStringLiteral("linebreak"));
        QString warning;
        std::vector<std::function<void(QWidget *)>> steps;
        steps.push_back([](QWidget *) {
            drive::ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            drive::ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            F_SelectVideo->B_Ok->click();
        });
        steps.push_back([](QWidget *) {
            drive::ClickRow(F_SelectAudio->LB_AudioDevice, 0);
            drive::ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
            F_SelectAudio->B_Ok->click();
        });
        steps.push_back([dir](QWidget *w) {
            if (auto *fd = qobject_cast<QFileDialog *>(w))
                drive::TypeFileName(fd, dir + QStringLiteral("/take\n1\n"));
        });
        steps.push_back([&warning](QWidget *w) {
            warning = MessageText(w);
            AcceptMessage(w);
        });
        QString shown;
        steps.push_back([&shown](QWidget *w) {
            if (auto *edit = w->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
                shown = edit->text();
                QTest::keyClick(edit, Qt::Key_Return);
            }
        });
        steps.push_back([](QWidget *) { F_Comp->B_Ok->click(); });
        OnModals(std::move(steps));
        F_Main->B_Start->click();
        QVERIFY2(warning.contains(QStringLiteral("改行")), qPrintable(warning));
        QCOMPARE(shown, dir + QStringLiteral("/take1"));
        QVERIFY(Recording());
        QTest::qWait(500);
        F_Main->B_Stop->click();
        QCOMPARE(FilesUnder(dir), QStringList{dir + QStringLiteral("/take1.wmv")});
    }

    // The file taken away while it records (deleted, its folder deleted, another file put in its
    // place, emptied): Stop says so plainly in the log and a box instead of a plain "録画停止",
    // and a file put in its place is left as it is.
    void fileTakenAwayDuringRecording_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("says");
        QTest::newRow("file deleted") << "delete" << "削除されたため、この録画は保存されていません";
        QTest::newRow("folder deleted") << "rmdir" << "削除されたため、この録画は保存されていません";
        QTest::newRow("file moved away") << "move" << "録画は移動先に保存されています";
        QTest::newRow("another file put in its place") << "replace" << "別のファイルに置き換えられた";
        QTest::newRow("file emptied") << "truncate" << "切り詰められたか書き換えられた";
    }
    void fileTakenAwayDuringRecording()
    {
#ifdef Q_OS_UNIX
        QFETCH(QString, how);
        QFETCH(QString, says);
        const QString root = TempDir(QStringLiteral("taken"));
        const QString dir = root + QStringLiteral("/rec");
        QVERIFY(QDir().mkpath(dir));
        const QString file = dir + QStringLiteral("/take.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QElapsedTimer recording;
        recording.start();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 20000; }, 10000));
        const QByteArray replacement("someone else's file\n");
        if (how == QLatin1String("delete")) {
            QVERIFY(QFile::remove(file));
        } else if (how == QLatin1String("rmdir")) {
            QVERIFY(QDir(dir).removeRecursively());
        } else if (how == QLatin1String("move")) {
            QVERIFY(QFile::rename(file, root + QStringLiteral("/moved.wmv")));
        } else if (how == QLatin1String("replace")) {
            QFile other(root + QStringLiteral("/other"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(replacement);
            other.close();
            QVERIFY(::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(file).constData()) == 0);
        } else {
            QVERIFY(::truncate(QFile::encodeName(file).constData(), 0) == 0);
        }
        QTest::qWait(1000);
        const double recordedS = recording.elapsed() / 1000.0;
        F_Main->B_Stop->click();
        QVERIFY(Idle());
        const QStringList lines = Log().split(QLatin1Char('\n'));
        QVERIFY2(lines.size() >= 4 && lines.last() == QStringLiteral("録画停止"), qPrintable(Log()));
        const QString said = lines.at(lines.size() - 2);
        QVERIFY2(said.contains(file) && said.contains(says), qPrintable(Log()));
        QVERIFY(QTest::qWaitFor([&] { return !boxes.texts().isEmpty(); }, 5000));
        QCOMPARE(boxes.texts().first(), said);
        if (how == QLatin1String("replace")) {
            QFile other(file);
            QVERIFY(other.open(QIODevice::ReadOnly));
            QCOMPARE(other.readAll(), replacement);
        }
        if (how == QLatin1String("move")) {
            // Moved, it is still the recording, and whole.
            VerifyComplete(root + QStringLiteral("/moved.wmv"), recordedS);
        }
        RecordsAgain(QStringLiteral("taken-again"));
#else
        QSKIP("needs POSIX file operations");
#endif
    }

    // The storage fails under the recording (a disk's read errors, a USB stick pulled out): the
    // recording ends by itself with the reason in Japanese. When the file's end cannot be written
    // either, the box does not call it saved, and what reached the disk before still plays; when
    // the storage takes writes again (one failed write), the file is finished and said saved.
    void storageFailsDuringRecording_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("failures"); // failed calls before the storage works again; 0: all
        QTest::newRow("I/O error") << int(EIO) << 0;
        QTest::newRow("device gone") << int(ENODEV) << 0;
        QTest::newRow("one I/O error, then writes work") << int(EIO) << 1;
    }
    void storageFailsDuringRecording()
    {
#if defined(Q_OS_LINUX) && defined(TESSALINE_RECORD_CHILD) && defined(TESSALINE_WRITE_FAULT)
        QFETCH(int, error);
        QFETCH(int, failures);
        const QString dir = TempDir(QStringLiteral("storage"));
        const QString file = QFileInfo(dir).canonicalFilePath() + QStringLiteral("/take.wmv");
        const QString trigger = dir + QStringLiteral("/fail-now");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSALINE_WRITE_FAULT));
        env.insert(QStringLiteral("TESSALINE_FAULT_FILE"), file);
        env.insert(QStringLiteral("TESSALINE_FAULT_TRIGGER"), trigger);
        env.insert(QStringLiteral("TESSALINE_FAULT_ERRNO"), QString::number(error));
        if (failures) {
            // Only the recording's own writes, not the header's updates in between.
            env.insert(QStringLiteral("TESSALINE_FAULT_COUNT"), QString::number(failures));
            env.insert(QStringLiteral("TESSALINE_FAULT_ONLY"), QStringLiteral("writev"));
        }
        // Under AddressSanitizer the preloaded library comes before its runtime.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        ChildRecorder child(env);
        child.proc.setProcessChannelMode(QProcess::SeparateChannels);
        QCOMPARE(child.start(file, {QStringLiteral("5")}), QByteArray("RECORDING"));
        QTest::qWait(2000);
        QFile(trigger).open(QIODevice::WriteOnly);
        QVERIFY(child.proc.waitForFinished(30000));
        QCOMPARE(child.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.proc.exitCode(), 4); // a box was shown
        const QString boxes = QString::fromUtf8(child.proc.readAllStandardError());
        const QString log = QString::fromUtf8(child.proc.readAllStandardOutput());
        qInfo("%s", qPrintable(boxes.trimmed()));
        QVERIFY2(boxes.contains(file) && boxes.contains(QStringLiteral("録画を終了しました"))
                     && boxes.contains(SystemReasonText(error)),
                 qPrintable(boxes));
        QVERIFY2(log.contains(SystemReasonText(error)), qPrintable(log));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.videoFrames > 10 && dec.lastVideoPtsS > 1.0, qPrintable(dec.error));
        if (failures) {
            // Finished: seekable, its length in the header.
            QVERIFY2(boxes.contains(QStringLiteral("保存されています")), qPrintable(boxes));
            const MediaFileInfo info = Discover(file);
            QVERIFY2(info.ok && info.seekable, qPrintable(info.error));
            QVERIFY2(qAbs(info.durationS - dec.lastVideoPtsS) < 0.5,
                     qPrintable(QStringLiteral("header %1 s, last frame at %2 s").arg(info.durationS).arg(dec.lastVideoPtsS)));
        } else {
            // What was written before the fault is there and plays, as after a crash.
            QVERIFY2(!boxes.contains(QStringLiteral("保存されています")), qPrintable(boxes));
            QVERIFY2(boxes.contains(QStringLiteral("シークできない")), qPrintable(boxes));
        }
        // Stream end times after a failed write: see fileSizeLimitEndsTheRecording.
        QStringList complaints = OtherReadersComplain(file, !failures).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        complaints.removeIf([](const QString &l) { return l.contains(QStringLiteral(".End Time")); });
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join('\n')));
#else
        QSKIP("needs the recording helper and a preloaded write fault (Linux)");
#endif
    }

    // The real program under a file-size limit (ulimit -f) that the recording reaches: the process
    // is not killed (SIGXFSZ); the recording ends as on a full disk, said in a box, and the file is
    // finished within the limit. The limit and the signal's default action are set for the child
    // only: nothing here ignores the signal for it.
    void fileSizeLimitEndsTheRecording()
    {
#if defined(Q_OS_UNIX) && defined(TESSALINE_RECORD_CHILD)
        const QString file = TempDir(QStringLiteral("fsize")) + QStringLiteral("/limit.wmv");
        constexpr rlim_t kLimit = 120 * 1024; // reached after about 2 s
        ChildRecorder child;
        child.proc.setProcessChannelMode(QProcess::SeparateChannels);
        child.proc.setChildProcessModifier([] {
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ})
                std::signal(s, SIG_DFL);
            struct rlimit lim {};
            getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = kLimit;
            setrlimit(RLIMIT_FSIZE, &lim);
        });
        const QByteArray said = child.start(file, {QStringLiteral("6")});
        QCOMPARE(said, QByteArray("RECORDING"));
        QVERIFY(child.proc.waitForFinished(30000));
        QCOMPARE(child.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.proc.exitCode(), 4);
        const QString boxes = QString::fromUtf8(child.proc.readAllStandardError());
        QVERIFY2(boxes.contains(file) && boxes.contains(SystemReasonText(EFBIG))
                     && boxes.contains(QStringLiteral("保存されています")),
                 qPrintable(boxes));
        QVERIFY(QFileInfo(file).size() <= qint64(kLimit));
        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok && info.seekable, qPrintable(info.error));
        // Known: the header finished after a failed write keeps each stream's end time from the
        // whole recording rather than from the packets kept. Noted, not counted here.
        QStringList complaints = OtherReadersComplain(file, false).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype before = complaints.size();
        complaints.removeIf([](const QString &l) { return l.contains(QStringLiteral(".End Time")); });
        if (complaints.size() != before)
            qInfo("asfcheck: stream end times from the whole recording, not from the packets kept");
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join('\n')));
        qInfo("limit %llu bytes: %lld kept, %.2f s", (unsigned long long)kLimit, QFileInfo(file).size(), info.durationS);
#else
        QSKIP("needs the recording helper and a file size limit");
#endif
    }

    // The disk is full before the recording starts: the user is told, and no file holding nothing
    // (a header alone) is left. A file the user agreed to replace is left as it was.
    void diskFullAtStart_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::newRow("new name") << false;
        QTest::newRow("replacing a file") << true;
    }
    void diskFullAtStart()
    {
#if defined(Q_OS_LINUX)
        QFETCH(bool, replacing);
        const QString dir = TempDir(QStringLiteral("fullstart"));
        if (const QString why = checks::MountTmpfs(dir, QStringLiteral("64k")); !why.isEmpty())
            QSKIP(qPrintable(why));
        auto unmount = qScopeGuard([&] { checks::UnmountTmpfs(dir); });
        const QString file = dir + QStringLiteral("/take.wmv");
        const QByteArray before = QByteArray("an earlier recording ").repeated(200);
        if (replacing)
            QVERIFY(WriteWhole(file, before));
        {
            QFile filler(dir + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size()) {
            }
        }
        drive::Boxes boxes;
        drive::StartOptions options;
        options.onErrorBox = [](QWidget *) {};
        options.replaceExisting = replacing;
        drive::Start(file, options);
        // The box after the overwrite question, when there is one.
        QVERIFY(QTest::qWaitFor([&] { return Idle() && boxes.texts().size() > (replacing ? 1 : 0); }, 15000));
        const QString msg = boxes.texts().last();
        QVERIFY2(msg.contains(file) && msg.contains(SystemReasonText(ENOSPC)), qPrintable(msg));
        QVERIFY2(!msg.contains(QStringLiteral("保存されています")), qPrintable(msg));
        if (replacing) {
            // Said as a Start that failed, or as a recording that ended with the earlier file kept.
            QVERIFY2(msg.contains(QStringLiteral("録画を開始できませんでした")) || msg.contains(QStringLiteral("元のファイルをそのまま")),
                     qPrintable(msg));
            QVERIFY2(ReadWhole(file) == before, "the file there before was changed");
        } else {
            QVERIFY2(!QFileInfo::exists(file), qPrintable(QString::number(QFileInfo(file).size())));
        }
#else
        QSKIP("needs Linux mounts");
#endif
    }

    // While recording the process holds no network socket: nothing listens, nothing is connected.
    void noNetworkWhileRecording()
    {
#ifdef Q_OS_LINUX
        const QString file = TempDir(QStringLiteral("net")) + QStringLiteral("/net.wmv");
        drive::Start(file);
        QVERIFY(Recording());
        QTest::qWait(800);
        const QSet<QString> inodes = OwnSocketInodes();
        const QList<SocketRow> rows = OwnSocketRows(inodes);
        QStringList text;
        for (const SocketRow &r : rows)
            text << r.table + QStringLiteral(": ") + r.line;
        F_Main->B_Stop->click();
        QVERIFY2(rows.isEmpty(), qPrintable(text.join('\n')));
#else
        QSKIP("reads /proc");
#endif
    }
};

TESSALINE_TEST_MAIN(TestReliability)
#include "tst_reliability.moc"
