// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the window suites share beyond driving a Start (Drive.h) and reading files back
// (FileChecks.h): setting the windows up and down around each test, a recording that shows the
// window is usable again, and a small tmpfs for the full-disk cases.

#include "Discover.h"
#include "TestApp.h"
#include "Drive.h"
#include "media/virtual/VirtualDevices.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QStringList>
#include <QTest>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace checks {

// The longest time the event loop went without running a 10 ms timer, while it lives.
class LoopWatch {
public:
    LoopWatch()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { longestMs_ = std::max(longestMs_, since_.restart()); });
        since_.start();
        timer_.start();
    }
    qint64 longestMs()
    {
        return std::max(longestMs_, since_.elapsed());
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longestMs_ = 0;
};

// Clicks Stop, which returns once the file is finished; how long that took, in ms.
inline qint64 ClickStop()
{
    QElapsedTimer stop;
    stop.start();
    F_Main->B_Stop->click();
    return stop.elapsed();
}

// A window suite's init() and cleanup(): the virtual devices as they come, fresh windows with the
// main window shown; afterwards no modal left waiting.
inline void InitWindows()
{
    testapp::ResetModalTimeouts();
    virtualdev::ResetDefaults();
    testapp::CreateWindows();
    F_Main->show();
    QVERIFY(QTest::qWaitForWindowExposed(F_Main));
}

inline void CleanupWindows()
{
    testapp::DestroyWindows();
    virtualdev::ResetDefaults();
    QCOMPARE(testapp::ModalTimeouts(), 0);
}

// A short recording into a fresh folder, to show that the window is usable again.
inline void RecordsAgain(const QString &tag)
{
    const QString file = testapp::TempDir(tag) + QStringLiteral("/again.wmv");
    drive::Boxes boxes;
    drive::Start(file);
    QVERIFY2(drive::Recording(), qPrintable(boxes.texts().join('\n')));
    QTest::qWait(600);
    F_Main->B_Stop->click();
    QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
    QVERIFY(drive::Idle());
    const testapp::MediaFileInfo info = testapp::Discover(file);
    QVERIFY2(info.ok, qPrintable(info.error));
    QVERIFY(info.seekable);
}

// Mounts a tmpfs of `size` (as mount's -o size= takes it) on `dir`; the reason it cannot, empty
// when it is mounted. Unmount with UnmountTmpfs.
inline QString MountTmpfs(const QString &dir, const QString &size)
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        return QStringLiteral("mounting a small tmpfs needs root");
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                     QStringLiteral("size=") + size, QStringLiteral("tmpfs"), dir})
        != 0)
        return QStringLiteral("a tmpfs cannot be mounted here");
    return {};
#else
    Q_UNUSED(dir);
    Q_UNUSED(size);
    return QStringLiteral("needs Linux mounts");
#endif
}

inline void UnmountTmpfs(const QString &dir)
{
    QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir});
}

} // namespace checks
