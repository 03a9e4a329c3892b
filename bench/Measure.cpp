// SPDX-License-Identifier: GPL-2.0-or-later
#include "Measure.h"

#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/perf_event.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench {

Size ParseSize(const QString &s)
{
    const QStringList p = s.split(QLatin1Char('x'));
    if (p.size() != 2 || p[0].toInt() <= 0 || p[1].toInt() <= 0)
        throw std::invalid_argument("size must be WxH: " + s.toStdString());
    return {p[0].toInt(), p[1].toInt()};
}

double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

namespace {
double Seconds(const rusage &ru)
{
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
} // namespace

double ProcessCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Seconds(ru);
}

double ThreadCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return Seconds(ru);
}

double OtherProcessCpuSeconds(pid_t pid)
{
    // Nanoseconds on a CPU per thread (schedstat), summed: clock ticks would be too coarse for an
    // X server that uses a few milliseconds a second.
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    if (pid <= 0 || !tasks.exists())
        return NAN;
    double sum = 0;
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return sum;
}

std::map<int, ThreadCpu> ThreadCpuTable()
{
    std::map<int, ThreadCpu> table;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        QFile comm(tasks.filePath(tid) + QStringLiteral("/comm"));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        ThreadCpu t;
        t.seconds = stat.readAll().split(' ').value(0).toDouble() / 1e9;
        t.name = QString::fromUtf8(comm.readAll()).trimmed();
        table[tid.toInt()] = t;
    }
    return table;
}

double BusiestThread(const std::map<int, ThreadCpu> &from, const std::map<int, ThreadCpu> &to, double span,
                     const std::function<bool(const QString &)> &which)
{
    double most = NAN;
    for (const auto &[tid, t] : to) {
        if (!which(t.name))
            continue;
        const auto before = from.find(tid);
        const double used = t.seconds - (before != from.end() ? before->second.seconds : 0.0);
        if (std::isnan(most) || used / span > most)
            most = used / span;
    }
    return most;
}

std::map<QString, double> CpuByThreadName(const std::map<int, ThreadCpu> &from, const std::map<int, ThreadCpu> &to,
                                          double span)
{
    std::map<QString, double> out;
    for (const auto &[tid, t] : to) {
        const auto before = from.find(tid);
        out[t.name] += (t.seconds - (before != from.end() ? before->second.seconds : 0.0)) / span;
    }
    return out;
}

InstructionCounter::~InstructionCounter() { close(); }

void InstructionCounter::close()
{
    for (int fd : fds_)
        ::close(fd);
    fds_.clear();
}

void InstructionCounter::start()
{
    close();
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        const long fd = syscall(SYS_perf_event_open, &attr, pid_t(tid.toInt()), -1, -1, 0UL);
        if (fd >= 0)
            fds_.push_back(int(fd));
    }
}

double InstructionCounter::read() const
{
    if (fds_.empty())
        return NAN;
    double sum = 0;
    for (int fd : fds_) {
        std::uint64_t v[3] = {};
        if (::read(fd, v, sizeof v) != ssize_t(sizeof v))
            return NAN;
        // A counter the kernel had to share with others ran for part of the time only: scale it up.
        if (v[2] > 0 && v[2] < v[1])
            sum += double(v[0]) * double(v[1]) / double(v[2]);
        else
            sum += double(v[0]);
    }
    return sum;
}

double RssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return NAN;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return NAN;
}

double RunChildCpuSeconds(const QString &program, const QStringList &args)
{
    std::vector<QByteArray> store{program.toLocal8Bit()};
    for (const QString &a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : store)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run " + program.toStdString());
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program.toStdString() + " failed");
    return Seconds(ru);
}

int ExpectedFrames(double wallSeconds)
{
    return wallSeconds > 0 ? int(std::floor(wallSeconds * kFps)) : 0;
}

// ---- the written file, read back ----------------------------------------------------------------

namespace {

struct StreamTimes {
    int packets = 0;
    double first = NAN, last = NAN, lastDur = 0;
    int gapFrames = 0; // frames missing between packets that follow each other at kFps
};

StreamTimes ProbeStream(const QString &file, const char *which)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", which, "-show_entries",
                                        "packet=pts_time,duration_time", "-of", "csv=p=0", file});
    p.waitForFinished(120000);
    StreamTimes t;
    double previous = NAN;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        bool ok = false;
        const double pts = f.value(0).toDouble(&ok);
        if (!ok)
            continue;
        ++t.packets;
        // Packets come in the file's order; a step of more than a frame and a half is frames
        // the file does not have (a camera's jitter stays well within half a frame).
        if (!std::isnan(previous) && pts - previous > 1.5 / kFps)
            t.gapFrames += int(std::lround((pts - previous) * kFps)) - 1;
        previous = pts;
        if (std::isnan(t.first) || pts < t.first)
            t.first = pts;
        if (std::isnan(t.last) || pts >= t.last) {
            t.last = pts;
            t.lastDur = f.value(1).toDouble();
        }
    }
    return t;
}

void OnDemuxPad(GstElement *, GstPad *pad, gpointer sink)
{
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "video"))
        return;
    GstPad *in = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    if (!gst_pad_is_linked(in))
        gst_pad_link(pad, in);
    gst_object_unref(in);
}

GstPadProbeReturn CountBuffer(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    static_cast<std::atomic<int> *>(counter)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Video frames in the file as the framework's own ASF demuxer reads them; -1 when it fails.
int CountFramesWithDemuxer(const QString &file)
{
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("filesrc", nullptr);
    GstElement *demux = gst_element_factory_make("asfdemux", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    if (!src || !demux || !sink)
        throw std::runtime_error("filesrc, asfdemux or fakesink missing");
    g_object_set(src, "location", file.toUtf8().constData(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(p), src, demux, sink, nullptr);
    gst_element_link(src, demux);
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), sink);
    std::atomic<int> n{0};
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &n, nullptr);
    gst_object_unref(in);
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(p);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 300 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m)
        gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return ok ? n.load() : -1;
}

} // namespace

FileFigures ReadFile(const QString &file)
{
    const StreamTimes v = ProbeStream(file, "v:0");
    const StreamTimes a = ProbeStream(file, "a:0");
    FileFigures f;
    f.ffprobeFrames = v.packets;
    f.gapFrames = v.gapFrames;
    f.videoFrames = CountFramesWithDemuxer(file);
    if (v.packets && a.packets) {
        f.avOffsetMs = std::fabs(v.first - a.first) * 1000;
        f.videoSpanS = v.last + v.lastDur - v.first;
        f.driftMs = std::fabs(f.videoSpanS - (a.last + a.lastDur - a.first)) * 1000;
    }
    return f;
}

} // namespace bench
