// Nothing recorded is lost, and nothing is reported as success that was not: closing the window
// mid-recording, a camera that drops out, writes that fail, targets that cannot be written, a
// process killed while recording, and no network use while recording. Real windows, real graph,
// virtual devices.

#include "Discover.h"
#include "TestApp.h"
#include "helpers/Drive.h"

#include "media/FilterGraph.h"
#include "media/virtual/VirtualDevices.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace testapp;

namespace {

bool Idle()
{
    return F_Main->B_Start->isEnabled() && !F_Main->B_Stop->isEnabled();
}

bool Recording()
{
    return !F_Main->B_Start->isEnabled() && F_Main->B_Stop->isEnabled() && F_Main->FilterGraph1->Active();
}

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

// A short recording into a fresh folder, to show that the window is usable again.
void RecordsAgain(const QString &tag)
{
    const QString file = TempDir(tag) + QStringLiteral("/again.wmv");
    drive::Boxes boxes;
    drive::Start(file);
    QVERIFY2(Recording(), qPrintable(boxes.texts().join('\n')));
    QTest::qWait(600);
    F_Main->B_Stop->click();
    QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
    QVERIFY(Idle());
    const MediaFileInfo info = Discover(file);
    QVERIFY2(info.ok, qPrintable(info.error));
    QVERIFY(info.seekable);
}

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
    void init()
    {
        ResetModalTimeouts();
        virtualdev::ResetDefaults();
        CreateWindows();
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
    }
    void cleanup()
    {
        DestroyWindows();
        virtualdev::ResetDefaults();
        QCOMPARE(ModalTimeouts(), 0);
    }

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

    // The camera goes away mid-recording. The window says nothing and keeps recording until Stop;
    // Stop completes the file with what came before the loss, and the next Start works. A device
    // error (as opposed to a silent unplug) is named when Stop ends the recording, since the file
    // is shorter than the user thinks.
    void cameraLostDuringRecording_data()
    {
        QTest::addColumn<bool>("withError");
        QTest::newRow("unplugged") << false;
        QTest::newRow("device error") << true;
    }
    void cameraLostDuringRecording()
    {
        QFETCH(bool, withError);
        const std::string cam = virtualdev::DefaultCamera().name;
        const QString file = TempDir(QStringLiteral("lost")) + QStringLiteral("/lost.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QVERIFY(QTest::qWaitFor([&] { return virtualdev::RunningSources(cam) > 0; }, 5000));
        QElapsedTimer sinceStart;
        sinceStart.start();
        QTest::qWait(1000);
        if (withError)
            virtualdev::FailStreaming(cam);
        else
            virtualdev::StopStreaming(cam);
        const double lostAtS = sinceStart.elapsed() / 1000.0;
        QTest::qWait(1500);
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QCOMPARE(Log(), QStringLiteral("録画開始"));
        QVERIFY(Recording());

        F_Main->B_Stop->click();
        QVERIFY(Idle());
        QVERIFY(!F_Main->FilterGraph1->Active());
        if (withError) {
            QCOMPARE(boxes.texts().size(), 1);
            QVERIFY2(boxes.texts().first().contains(file), qPrintable(boxes.texts().first()));
            QCOMPARE(Log(), QStringLiteral("録画開始\n停止処理中"));
        } else {
            QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
            QCOMPARE(Log(), QStringLiteral("録画開始\n停止処理中\n録画停止"));
        }

        const MediaFileInfo info = Discover(file);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QVERIFY(info.seekable);
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        // Pictures up to the loss, none after it.
        QVERIFY2(dec.lastVideoPtsS > lostAtS - 0.6 && dec.lastVideoPtsS < lostAtS + 0.5,
                 qPrintable(QStringLiteral("last frame %1 s, lost at %2 s").arg(dec.lastVideoPtsS).arg(lostAtS)));

        virtualdev::ResetDefaults();
        RecordsAgain(QStringLiteral("lost-again"));
    }

    // Writes start failing part-way (a file size limit, as on a full disk). The recording flow goes
    // on; Stop raises the failure naming the file and the cause, the window ends idle, and what was
    // written before the failure still plays.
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
        lim.rlim_cur = rlim_t(QFileInfo(file).size() + kLimit);
        setrlimit(RLIMIT_FSIZE, &lim);
        // The writer reaches the limit within seconds at this bitrate.
        QVERIFY2(QTest::qWaitFor([&] { return QFileInfo(file).size() >= qint64(lim.rlim_cur) - 64 * 1024; }, 30000),
                 qPrintable(QString::number(QFileInfo(file).size())));
        QTest::qWait(1500);
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        QVERIFY(Recording());

        F_Main->B_Stop->click();
        restore.dismiss();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QCOMPARE(boxes.texts().size(), 1);
        const QString msg = boxes.texts().first();
        QVERIFY2(msg.contains(file), qPrintable(msg));
        QVERIFY2(msg.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(msg));
        QVERIFY(Idle());
        QVERIFY(!F_Main->FilterGraph1->Active());
        QCOMPARE(Log(), QStringLiteral("録画開始\n停止処理中"));

        QVERIFY(QFileInfo(file).size() <= qint64(lim.rlim_cur));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.videoFrames > 10, qPrintable(dec.error + QStringLiteral(" frames ") + QString::number(dec.videoFrames)));
        QVERIFY(dec.audioBuffers > 0);

        RecordsAgain(QStringLiteral("full-again"));
#else
        QSKIP("needs a file size limit");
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
        } else {
            file = dir + QLatin1Char('/') + QString(300, QLatin1Char('d')) + QStringLiteral("/take.wmv");
        }
        auto fixPermissions = qScopeGuard([&] {
            QFile::setPermissions(dir + QStringLiteral("/ro"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });

        drive::Boxes boxes;
        drive::Start(file);
        QCOMPARE(boxes.texts().size(), 1);
        const QString msg = boxes.texts().first();
        QVERIFY2(msg.contains(QFileInfo(file).fileName()), qPrintable(msg));
        QVERIFY2(msg.contains(QString::fromLocal8Bit(std::strerror(error))), qPrintable(msg));
        QVERIFY(Idle());
        QVERIFY(Log().isEmpty());
        QVERIFY(!QFileInfo::exists(file));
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
        QCOMPARE(child.readLine().trimmed(), QByteArray("RECORDING"));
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
