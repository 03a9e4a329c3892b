// SPDX-License-Identifier: GPL-2.0-or-later
// Storage that stops answering while the real window records: writes to the file block (a network
// share gone away, a dying disk). Stop stays bounded and the window keeps painting; the user is
// told that the storage does not answer; once the storage answers again the next Start records.
//
// The hang is made in-process: this program's own write(), writev() and pwrite() stand in front of
// the C library's (the executable exports them), and block while the test holds the file they
// write to.

#include "Discover.h"
#include "TestApp.h"
#include "helpers/Checks.h"
#include "helpers/Drive.h"

#include "media/FilterGraph.h"
#include "media/virtual/VirtualDevices.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <mutex>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The file whose writes hang (device and inode), 0 for none.
std::atomic<dev_t> g_hangDev{0};
std::atomic<ino_t> g_hangIno{0};
std::atomic<int> g_blocked{0}; // writes waiting now
std::mutex g_hangLock;
std::condition_variable g_hangReleased;

void WaitIfHung(int fd)
{
    if (g_hangIno.load() == 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != g_hangIno.load() || st.st_dev != g_hangDev.load())
        return;
    ++g_blocked;
    std::unique_lock<std::mutex> lock(g_hangLock);
    g_hangReleased.wait(lock, [] { return g_hangIno.load() == 0; });
    --g_blocked;
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void HangWritesTo(const QString &file)
{
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return;
    g_hangDev = st.st_dev;
    g_hangIno = st.st_ino;
}

void ReleaseWrites()
{
    {
        std::lock_guard<std::mutex> lock(g_hangLock);
        g_hangIno = 0;
        g_hangDev = 0;
    }
    g_hangReleased.notify_all();
}

} // namespace

extern "C" {
ssize_t write(int fd, const void *buf, size_t n)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    WaitIfHung(fd);
    return real(fd, buf, n);
}
ssize_t writev(int fd, const struct iovec *iov, int n)
{
    static const auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    WaitIfHung(fd);
    return real(fd, iov, n);
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    WaitIfHung(fd);
    return real(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    WaitIfHung(fd);
    return real(fd, buf, n, off);
}
}
#endif

using namespace testapp;

namespace {

using drive::Idle;
using drive::Recording;

} // namespace

class TestStorageFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init() { checks::InitWindows(); }
    void cleanup()
    {
#ifdef Q_OS_LINUX
        ReleaseWrites();
#endif
        checks::CleanupWindows();
    }

    // Writes to the file block from 1 s in: Stop gives up on the storage within a bound, the
    // window paints throughout, Start is back, and the user is told the storage does not answer.
    void storageStopsAnswering()
    {
#ifdef Q_OS_LINUX
        const QString file = TempDir(QStringLiteral("hang")) + QStringLiteral("/hang.wmv");
        drive::Boxes boxes;
        drive::Start(file);
        QVERIFY(Recording());
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }, 5000));
        QTest::qWait(1000);
        HangWritesTo(file);
        QVERIFY2(QTest::qWaitFor([] { return g_blocked.load() > 0; }, 5000), "no write reached the hang");
        QTest::qWait(800);
        const qint64 sizeAtHang = QFileInfo(file).size();

        // The event loop's longest pause while Stop runs.
        qint64 longestMs = 0;
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestMs = std::max(longestMs, sinceTick.restart()); });
        ticker.start();
        QElapsedTimer stop;
        stop.start();
        F_Main->B_Stop->click(); // returns once the box below has been answered
        QVERIFY(QTest::qWaitFor([&] { return !boxes.texts().isEmpty(); }, 5000));
        const qint64 stopMs = stop.elapsed();
        ticker.stop();
        qInfo("Stop gave up after %lld ms (the box answered included), the event loop's longest pause %lld ms; %lld bytes "
              "written before the hang",
              stopMs, longestMs, sizeAtHang);
        QVERIFY(Idle());
        QVERIFY(!F_Main->FilterGraph1->Active());
        QVERIFY2(stopMs < 3000, qPrintable(QString::number(stopMs)));
        QVERIFY2(longestMs < 1000, qPrintable(QString::number(longestMs)));
        QCOMPARE(boxes.texts().size(), 1);
        const QString box = boxes.texts().first();
        QVERIFY2(box.contains(file) && box.contains(QStringLiteral("保存先が応答しない")), qPrintable(box));
        const QStringList lines = F_Main->Memo1->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("録画開始"));
        QCOMPARE(lines.last(), box);
        QVERIFY(!lines.contains(QStringLiteral("録画停止")));

        // The storage answers again: what was held is written, and the window records as before.
        ReleaseWrites();
        QVERIFY(QTest::qWaitFor([] { return g_blocked.load() == 0; }, 5000));
        const QString again = TempDir(QStringLiteral("hang-again")) + QStringLiteral("/again.wmv");
        drive::Start(again);
        QVERIFY(Recording());
        QTest::qWait(600);
        F_Main->B_Stop->click();
        QVERIFY(Idle());
        QCOMPARE(boxes.texts().size(), 1);
        const MediaFileInfo info = Discover(again);
        QVERIFY2(info.ok, qPrintable(info.error));
        QVERIFY(info.seekable);
#else
        QSKIP("the write hang stands in front of the C library of Linux");
#endif
    }

    // Told to end (SIGTERM: logout, shutdown) while the storage does not answer: the recorder
    // still ends within a bound, with the exit status of the signal.
    void endedWhileStorageHangs()
    {
#if defined(Q_OS_LINUX) && defined(TESSALINE_RECORD_CHILD) && defined(TESSALINE_WRITE_FAULT)
        const QString dir = TempDir(QStringLiteral("hang-term"));
        const QString file = dir + QStringLiteral("/hang.wmv");
        const QString control = dir + QStringLiteral("/hang-now");
        const QString caught = dir + QStringLiteral("/hang-caught");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSALINE_WRITE_FAULT));
        env.insert(QStringLiteral("TESSALINE_FAULT_MODE"), QStringLiteral("hang"));
        env.insert(QStringLiteral("TESSALINE_FAULT_FILE"), file);
        env.insert(QStringLiteral("TESSALINE_FAULT_TRIGGER"), control);
        env.insert(QStringLiteral("TESSALINE_FAULT_SEEN"), caught);
        // Under AddressSanitizer its runtime is then not the first library; that is all right here.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan.isEmpty() ? QStringLiteral("verify_asan_link_order=0")
                                                                  : asan + QStringLiteral(":verify_asan_link_order=0"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setChildProcessModifier([] {
            for (int s : {SIGTERM, SIGINT, SIGHUP})
                std::signal(s, SIG_DFL);
        });
        auto cleanUp = qScopeGuard([&] {
            QFile::remove(control);
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(5000);
            }
        });
        child.start(QStringLiteral(TESSALINE_RECORD_CHILD), {file});
        QVERIFY(child.waitForStarted(5000));
        QByteArray line;
        while (QTest::qWaitFor([&] { return child.canReadLine() || child.state() != QProcess::Running; }, 30000)
               && child.canReadLine()) {
            line = child.readLine().trimmed();
            if (!line.startsWith("PROFILE "))
                break;
        }
        QCOMPARE(line, QByteArray("RECORDING"));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }, 5000));
        QTest::qWait(800);
        {
            QFile hang(control);
            QVERIFY(hang.open(QIODevice::WriteOnly));
        }
        // Long enough for the writer to be caught in a write (the preload notes that it was).
        QTest::qWait(1200);
        QVERIFY2(QFileInfo::exists(caught), "no write reached the hang");
        const qint64 heldAt = QFileInfo(file).size();
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(child.processId()), SIGTERM);
        const bool ended = child.waitForFinished(10000);
        const qint64 endedMs = t.elapsed();
        qInfo("ended %lld ms after SIGTERM with the storage hanging (%lld bytes written before it)", endedMs, heldAt);
        QVERIFY2(ended, "the recorder did not end");
        QVERIFY2(endedMs < 3000, qPrintable(QString::number(endedMs)));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 128 + SIGTERM);
#else
        QSKIP("needs Linux, the recording helper and the preloaded write hang");
#endif
    }
};

TESSALINE_TEST_MAIN(TestStorageFaults)
#include "tst_storage_faults.moc"
