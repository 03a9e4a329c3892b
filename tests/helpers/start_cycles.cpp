// SPDX-License-Identifier: GPL-2.0-or-later
// Presses Start in the real main window again and again, each time picking the first camera and
// microphone and cancelling at the bitrate dialog, with every device provider of the system in use
// (whatever sound server the environment reaches) beside the virtual devices. After each Start it
// prints the process's open descriptors, its resident memory, and the memory its allocations hold
// (-1 where the C library does not say):
//
//   start_cycles COUNT
//   DEVICES <camera names> | <microphone names>      (once, as the first Start listed them)
//   START <n> FDS <count> RSS <kB> HEAP <kB>         (after each Start)
//
// Exits 0 when every Start reached the bitrate dialog, 3 when one did not (its boxes on stderr).

#include "helpers/Drive.h"
#include "media/MediaInit.h"
#include "media/virtual/VirtualDevices.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

long ResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// What the process's allocations hold, whatever the allocator keeps free for later: a leak shows here
// as it does in resident memory, and a thread's new arena or a freed block kept back does not.
long HeapInUseKb()
{
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
#else
    return -1;
#endif
}

QString Names(const QListWidget *list)
{
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->item(i)->text();
    return names.join(QLatin1Char(';'));
}

} // namespace

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    int mediaArgc = 0;
    char **mediaArgv = nullptr;
    media::Initialize(&mediaArgc, &mediaArgv);
    virtualdev::Register();
    virtualdev::ResetDefaults();
    testapp::CreateWindows();
    F_Main->show();
    const QString dir = testapp::TempDir(QStringLiteral("start-cycles"));
    int status = 0;
    QTimer::singleShot(0, &app, [&] {
        drive::StartOptions cancel;
        cancel.answer = drive::Answer::CancelAtBitrate;
        for (int i = 1; i <= count; ++i) {
            drive::Boxes boxes;
            // A Start left hanging in a dialog says what it showed, and the run ends.
            QTimer watchdog;
            watchdog.setSingleShot(true);
            QObject::connect(&watchdog, &QTimer::timeout, [&boxes, i] {
                std::fprintf(stderr, "start_cycles: Start %d hangs in a dialog; it showed: %s\n", i,
                             qPrintable(boxes.texts().join(QLatin1Char(' '))));
                std::_Exit(3);
            });
            watchdog.start(20000);
            drive::Start(dir + QStringLiteral("/cancelled.wmv"), cancel);
            if (i == 1) {
                std::printf("DEVICES %s | %s\n", qPrintable(Names(F_SelectVideo->LB_VideoDevice)),
                            qPrintable(Names(F_SelectAudio->LB_AudioDevice)));
            }
            if (!boxes.texts().isEmpty() || testapp::ModalTimeouts() > 0) {
                std::fprintf(stderr, "start_cycles: Start %d did not reach the bitrate dialog: %s\n", i,
                             qPrintable(boxes.texts().join(QLatin1Char(' '))));
                status = 3;
                break;
            }
            // Queued deletions and bus messages run before the count.
            QTest::qWait(20);
            std::printf("START %d FDS %d RSS %ld HEAP %ld\n", i, OpenDescriptors(), ResidentKb(), HeapInUseKb());
            std::fflush(stdout);
        }
        testapp::DestroyWindows();
        QCoreApplication::exit(status);
    });
    return app.exec();
}
