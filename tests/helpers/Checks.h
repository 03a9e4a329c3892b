// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the window suites share beyond driving a Start (Drive.h): setting the windows up and down
// around each test, checks of a written file by readers other than ours, a recording that shows
// the window is usable again, and a small tmpfs for the full-disk cases.

#include "Discover.h"
#include "TestApp.h"
#include "Drive.h"
#include "media/virtual/VirtualDevices.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTest>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace checks {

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

// The ASF simple index object's identifier: a file that has it can be seeked without a scan.
inline bool HasAsfIndex(const QString &file)
{
    static const char guid[] = "\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB";
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(guid, 16));
}

// Each stream's duration in the file by ffprobe (a reader other than the one that wrote it):
// "codec_type duration" per stream. Empty when ffprobe is not installed.
inline QMap<QString, double> StreamDurations(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"),
                                        QStringLiteral("compact=p=0:nk=1"), file});
    QMap<QString, double> out;
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return out;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split('|');
        if (f.size() == 2)
            out[QString::fromLatin1(f[0])] = f[1].toDouble();
    }
    return out;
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
