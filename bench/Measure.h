// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the benchmark reads from the system and from the written files: CPU and memory from
// /proc and getrusage, frame counts and timestamps read back from a recording.

#include <QString>
#include <QStringList>

#include <cmath>
#include <functional>
#include <map>
#include <sys/types.h>
#include <vector>

namespace bench {

constexpr int kFps = 30;

struct Size {
    int w = 640, h = 480;
    QString text() const { return QStringLiteral("%1x%2").arg(w).arg(h); }
    bool operator==(const Size &o) const { return w == o.w && h == o.h; }
};

// "WxH"; throws std::invalid_argument otherwise.
Size ParseSize(const QString &s);

// Seconds since an arbitrary fixed point (CLOCK_MONOTONIC), comparable across processes.
double Now();

// CPU seconds (user + system) used so far by the whole calling process, and by the calling thread.
double ProcessCpuSeconds();
double ThreadCpuSeconds();
// CPU seconds used so far by another process (its threads' schedstat); NaN when it cannot be read.
double OtherProcessCpuSeconds(pid_t pid);
// Per thread of the calling process (by thread id): its name and its CPU seconds so far (schedstat).
struct ThreadCpu {
    QString name;
    double seconds = 0;
};
std::map<int, ThreadCpu> ThreadCpuTable();
// The CPU seconds per second of the busiest thread `which` picks by name between two tables taken
// `span` seconds apart (a thread started in between counts from zero); NaN when none matches.
double BusiestThread(const std::map<int, ThreadCpu> &from, const std::map<int, ThreadCpu> &to, double span,
                     const std::function<bool(const QString &)> &which);
// CPU s per s of each thread name between two tables taken `span` seconds apart, threads of one name
// summed (a thread started in between counts from zero).
std::map<QString, double> CpuByThreadName(const std::map<int, ThreadCpu> &from, const std::map<int, ThreadCpu> &to,
                                          double span);
// User-space instructions the calling process's threads retire between start() and read(): the
// work done, which unlike CPU time does not move with the clock rate or with what else shares the
// machine's caches. One hardware counter per thread that exists at start() (threads started later
// are not counted); read() is NaN where the system gives no counters (no PMU, or
// kernel.perf_event_paranoid above 2).
class InstructionCounter {
public:
    InstructionCounter() = default;
    ~InstructionCounter();
    InstructionCounter(const InstructionCounter &) = delete;
    InstructionCounter &operator=(const InstructionCounter &) = delete;
    void start();
    double read() const;

private:
    void close();
    std::vector<int> fds_;
};

// Resident memory of the calling process in MB.
double RssMb();

// Runs `program` with `args`, waits for it, and returns its whole CPU time (user + system, from
// wait4). Throws when it cannot start or does not exit with 0.
double RunChildCpuSeconds(const QString &program, const QStringList &args);

// What the file holds, as GStreamer's ASF demuxer and as ffprobe read it.
struct FileFigures {
    int videoFrames = -1;   // GStreamer's demuxer
    int ffprobeFrames = -1; // ffmpeg's
    double avOffsetMs = NAN; // first video timestamp against first audio timestamp
    double driftMs = NAN;    // video span against audio span
    double videoSpanS = NAN;
    int gapFrames = 0; // frames missing inside the video's span (steps longer than a frame)
};
FileFigures ReadFile(const QString &file);

// Frames a camera at kFps delivers in `wallSeconds`; what a recording of that length must hold.
int ExpectedFrames(double wallSeconds);

} // namespace bench
