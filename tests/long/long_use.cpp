// SPDX-License-Identifier: GPL-2.0-or-later
// Long use in one process: many Start flows cancelled at the bitrate dialog, then many short
// recordings, through the real windows on the virtual devices. Prints resident memory, open file
// descriptors and threads as it goes, checks every file, and fails when any of them keeps growing
// or a file is not valid.
//
//   long_use [CANCELLED [RECORDINGS [SECONDS_PER_RECORDING]]]   (defaults 200 50 0.5)

#include "Discover.h"
#include "helpers/Drive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

struct Usage {
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

Usage Measure()
{
    Usage u;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                u.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
            else if (line.startsWith("Threads:"))
                u.threads = line.mid(8).trimmed().toInt();
        }
    }
    u.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
    return u;
}

void Print(const char *phase, int done, const Usage &u)
{
    // Heap bytes in use tell memory that stays allocated apart from allocator fragmentation in RSS.
#ifdef __GLIBC__
    const size_t heapKb = mallinfo2().uordblks / 1024;
#else
    const size_t heapKb = 0;
#endif
    std::printf("%-10s %4d  rss %7ld kB  fds %4d  threads %3d  heap in use %7zu kB\n", phase, done, u.rssKb, u.fds,
                u.threads, heapKb);
    std::fflush(stdout);
}

bool Settle()
{
    // Let queued deletions and bus messages run before measuring.
    for (int i = 0; i < 5; ++i)
        QTest::qWait(20);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    const int cancelled = argc > 1 ? std::atoi(argv[1]) : 200;
    const int recordings = argc > 2 ? std::atoi(argv[2]) : 50;
    const int recordMs = argc > 3 ? int(std::atof(argv[3]) * 1000) : 500;

    testapp::InitMedia();
    testapp::CreateWindows();
    F_Main->show();
    const QString dir = testapp::TempDir(QStringLiteral("long-use"));
    int failures = 0;

    // The first flows load plugins, fonts and caches; the baseline is taken after them.
    const int warmup = 10;
    Usage base{}, afterCancelled{};
    drive::StartOptions cancel;
    cancel.answer = drive::Answer::CancelAtBitrate;
    for (int i = 0; i < cancelled + warmup; ++i) {
        drive::Boxes boxes;
        drive::Start(dir + QStringLiteral("/cancelled.wmv"), cancel);
        if (!boxes.texts().isEmpty() || !F_Main->B_Start->isEnabled()) {
            std::printf("cancelled flow %d: %s\n", i, qPrintable(boxes.texts().join(QLatin1Char('\n'))));
            ++failures;
        }
        if (i + 1 == warmup) {
            Settle();
            base = Measure();
            Print("baseline", 0, base);
        } else if (i >= warmup && (i - warmup + 1) % 50 == 0) {
            Settle();
            Print("cancelled", i - warmup + 1, Measure());
        }
    }
    Settle();
    afterCancelled = Measure();
    if (const int idleS = qEnvironmentVariableIntValue("TESSALINE_LONG_IDLE"); idleS > 0) {
        // Qt's pixmap cache frees entries left unused for a while; a user pauses between Starts,
        // the runner does not unless asked.
        QTest::qWait(idleS * 1000);
        Print("idle", idleS, Measure());
    }
    if (QFileInfo::exists(dir + QStringLiteral("/cancelled.wmv"))) {
        std::printf("a cancelled flow wrote a file\n");
        ++failures;
    }

    Usage recBase{};
    for (int i = 0; i < recordings + 2; ++i) {
        const QString file = dir + QStringLiteral("/rec-%1.wmv").arg(i, 3, 10, QLatin1Char('0'));
        drive::Boxes boxes;
        drive::Start(file);
        QTest::qWait(recordMs);
        F_Main->B_Stop->click();
        const testapp::MediaFileInfo info = testapp::Discover(file);
        if (!boxes.texts().isEmpty() || !info.ok || !info.seekable || info.videoStreams != 1 || info.audioStreams != 1
            || info.durationS < recordMs / 2000.0) {
            std::printf("recording %d: %s %s (%.2f s)\n", i, qPrintable(boxes.texts().join(QLatin1Char('\n'))),
                        qPrintable(info.error), info.durationS);
            ++failures;
        }
        QFile::remove(file);
        if (i == 1) {
            Settle();
            recBase = Measure();
            Print("rec-base", 0, recBase);
        } else if (i > 1 && (i - 1) % 10 == 0) {
            Settle();
            Print("recorded", i - 1, Measure());
        }
    }
    Settle();
    const Usage end = Measure();
    Print("end", recordings, end);

    // Growth limits: no descriptor or thread may be left behind; memory may move by allocator noise.
    const long rssLimitKb = 16 * 1024;
    auto check = [&](const char *what, const Usage &from, const Usage &to) {
        const bool ok = to.fds <= from.fds && to.threads <= from.threads && to.rssKb - from.rssKb <= rssLimitKb;
        std::printf("%s: rss %+ld kB, fds %+d, threads %+d  %s\n", what, to.rssKb - from.rssKb, to.fds - from.fds,
                    to.threads - from.threads, ok ? "ok" : "GROWS");
        if (!ok)
            ++failures;
    };
    check("cancelled flows", base, afterCancelled);
    check("recordings", recBase, end);
    std::printf("files checked: %d, failures: %d\n", recordings + 2, failures);

    testapp::DestroyWindows();
    return failures == 0 ? 0 : 1;
}
