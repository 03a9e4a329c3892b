// The performance benchmark: a recording through the media layer, configured as the Start button
// configures it, against the same work done by a bare pipeline built in code, plus the writer's
// encoding cost against the ffmpeg command line, media type listing, and the long-run figures.
//
// Every measuring mode prints one machine-readable line per run ("REC ...", "ENC ...", "LIST ...");
// the "report" mode reads such lines back and prints the table and the RESULT line.

#include "logic/Bitrate.h"
#include "logic/ProfileRewrite.h"
#include "media/ASFWriter.h"
#include "media/AsfWriterBin.h"
#include "media/FilterGraph.h"
#include "media/GraphContext.h"
#include "media/MediaInit.h"
#include "media/ProfileManager.h"
#include "media/VideoWindow.h"
#include "media/XMLDocument.h"
#include "media/virtual/VirtualDevices.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <map>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *const kCameraName = "Tessaline Bench Camera";
constexpr int kFps = 30;
// The position the quality sliders start at.
constexpr int kDefaultQuality = 8;
// The main window's preview area at the window's designed size.
constexpr int kPreviewWidth = 640;
constexpr int kPreviewHeight = 308;

struct Size {
    int w = 640, h = 480;
    QString text() const { return QStringLiteral("%1x%2").arg(w).arg(h); }
};

Size parseSize(const QString &s)
{
    const QStringList p = s.split(QLatin1Char('x'));
    if (p.size() != 2 || p[0].toInt() <= 0 || p[1].toInt() <= 0)
        throw std::invalid_argument("size must be WxH: " + s.toStdString());
    return {p[0].toInt(), p[1].toInt()};
}

QString rawCaps(const Size &s)
{
    return QStringLiteral("video/x-raw,format=YUY2,width=%1,height=%2,framerate=%3/1").arg(s.w).arg(s.h).arg(kFps);
}

const char *const kMicCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";

struct CpuTime {
    double user = 0;
    double sys = 0;
    double total() const { return user + sys; }
};

CpuTime toCpuTime(const rusage &ru)
{
    return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
            double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6};
}

CpuTime processCpuTime()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return toCpuTime(ru);
}

double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every thread of the process by name, for finding where a figure goes (stderr).
void dumpThreadCpu(const char *label)
{
    if (qEnvironmentVariableIsEmpty("TESSALINE_BENCH_THREADS"))
        return;
    const long tick = sysconf(_SC_CLK_TCK);
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray st = f.readAll();
        const int open = st.indexOf('('), close = st.lastIndexOf(')');
        const QList<QByteArray> rest = st.mid(close + 2).split(' ');
        const double cpu = (rest.value(11).toDouble() + rest.value(12).toDouble()) / tick;
        if (cpu > 0.01)
            fprintf(stderr, "%s thread %-20s %.2f s\n", label, st.mid(open + 1, close - open - 1).constData(), cpu);
    }
}

// CPU seconds so far of every thread of the process, by thread id, with the thread's current name.
struct ThreadTime {
    QByteArray name;
    double cpu = 0;
};

std::map<int, ThreadTime> threadTimes()
{
    std::map<int, ThreadTime> times;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid) + QStringLiteral("/comm"));
        QFile sched(tasks.filePath(tid) + QStringLiteral("/schedstat")); // nanoseconds on a CPU
        if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
            continue;
        times[tid.toInt()] = {comm.readAll().trimmed(), sched.readAll().split(' ').value(0).toDouble() / 1e9};
    }
    return times;
}

// CPU seconds that the threads named with one of `prefixes` used between two snapshots. Threads
// come from GStreamer's pool and may have run something else before, hence the difference.
double threadCpuBetween(const std::map<int, ThreadTime> &before, const std::map<int, ThreadTime> &after,
                        std::initializer_list<const char *> prefixes)
{
    double sum = 0;
    for (const auto &entry : after) {
        // A plain reference, not a structured binding: C++17 lambdas cannot capture those.
        const int tid = entry.first;
        const ThreadTime &t = entry.second;
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const char *p) { return t.name.startsWith(p); }))
            continue;
        const auto was = before.find(tid);
        sum += t.cpu - (was == before.end() ? 0.0 : was->second.cpu);
    }
    return sum;
}

// The calling thread's CPU time: the UI thread's share of a recording.
double threadCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    // A coarse timer may fire 5 % early, which would shorten the measured recordings unevenly.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- the written file, read back ----------------------------------------------------------------

struct StreamTimes {
    int packets = 0;
    double first = NAN, last = NAN, lastDur = 0;
};

StreamTimes probeStream(const QString &file, const char *which)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", which, "-show_entries",
                                        "packet=pts_time,duration_time", "-of", "csv=p=0", file});
    p.waitForFinished(120000);
    StreamTimes t;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        bool ok = false;
        const double pts = f.value(0).toDouble(&ok);
        if (!ok)
            continue;
        ++t.packets;
        if (std::isnan(t.first) || pts < t.first)
            t.first = pts;
        if (std::isnan(t.last) || pts >= t.last) {
            t.last = pts;
            t.lastDur = f.value(1).toDouble();
        }
    }
    return t;
}

void onDemuxPad(GstElement *, GstPad *pad, gpointer sink)
{
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "video"))
        return;
    GstPad *in = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    if (!gst_pad_is_linked(in))
        gst_pad_link(pad, in);
    gst_object_unref(in);
}

GstPadProbeReturn countBuffers(GstPad *, GstPadProbeInfo *info, gpointer counter);
bool waitEos(GstElement *pipeline, GstClockTime timeout);

// Video frames in the file as the framework's own ASF demuxer reads them.
int countFramesWithDemuxer(const QString &file)
{
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("filesrc", nullptr);
    GstElement *demux = gst_element_factory_make("asfdemux", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(src, "location", file.toUtf8().constData(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(p), src, demux, sink, nullptr);
    gst_element_link(src, demux);
    g_signal_connect(demux, "pad-added", G_CALLBACK(onDemuxPad), sink);
    std::atomic<quint64> n{0};
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, countBuffers, &n, nullptr);
    gst_object_unref(in);
    gst_element_set_state(p, GST_STATE_PLAYING);
    const bool ok = waitEos(p, 300 * GST_SECOND);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return ok ? int(n.load()) : -1;
}

struct FileFigures {
    int videoFrames = 0;  // as GStreamer's demuxer reads the file
    int ffprobeFrames = 0; // as ffmpeg's reads it
    double avOffsetMs = NAN; // first video pts against first audio pts
    double driftMs = NAN;    // how far the audio/video offset moved from the start to the end
    double videoVsWallMs = NAN;
};

FileFigures readFile(const QString &file, double wallSeconds)
{
    const StreamTimes v = probeStream(file, "v:0");
    const StreamTimes a = probeStream(file, "a:0");
    FileFigures f;
    f.ffprobeFrames = v.packets;
    f.videoFrames = countFramesWithDemuxer(file);
    if (v.packets && a.packets) {
        f.avOffsetMs = std::fabs(v.first - a.first) * 1000;
        const double vSpan = v.last + v.lastDur - v.first;
        const double aSpan = a.last + a.lastDur - a.first;
        f.driftMs = std::fabs(vSpan - aSpan) * 1000;
        f.videoVsWallMs = std::fabs(vSpan - wallSeconds) * 1000;
    }
    return f;
}

// ---- shared pieces ----------------------------------------------------------------------------------

GstPadProbeReturn countBuffers(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    auto *n = static_cast<std::atomic<quint64> *>(counter);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        n->fetch_add(1, std::memory_order_relaxed);
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n->fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void countFramesAt(GstElement *element, std::atomic<quint64> &counter)
{
    GstPad *pad = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      countBuffers, &counter, nullptr);
    gst_object_unref(pad);
}

GstElement *findByFactory(GstElement *bin, const char *factory)
{
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue v = G_VALUE_INIT;
    GstElement *found = nullptr;
    while (!found && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory *f = gst_element_get_factory(e);
        if (f && g_str_equal(GST_OBJECT_NAME(f), factory))
            found = e;
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    return found;
}

// The profile exactly as the Start flow builds it: the 56 Kbps system profile saved to text,
// trimmed, rewritten with the frame size and the bitrate model's values, loaded back.
std::shared_ptr<IWMProfile> BuildProfile(TXMLDocument &doc, int32_t w, int32_t h, int Pv, int Pa)
{
    std::shared_ptr<IWMProfile> profile = BuildRecordingProfile(doc, w, h, Pv, Pa);
    if (!profile)
        throw std::runtime_error("the rewritten profile does not load");
    return profile;
}

struct RunOptions {
    Size size;
    double seconds = 10;
    QString file;
    double rssAtSeconds = 0; // 0: no early RSS sample
};

struct RunResult {
    double wall = 0, cpu = 0, uiCpu = 0, stopMs = 0, paintFps = NAN, srcFps = NAN;
    quint64 srcFrames = 0;
    qint64 muxed = -1; // frames the writer handed to the muxer, where it can be read
    double rssEarly = NAN, rssEnd = NAN;
};

// Waits `seconds` of recording with the event loop running; samples the counters a second in so
// that rates leave the start-up out.
template <typename Painted>
void recordFor(const RunOptions &o, QElapsedTimer &clock, RunResult &r, std::atomic<quint64> &src, Painted painted)
{
    quint64 src1 = 0, painted1 = 0;
    double t1 = 0;
    const int totalMs = int(o.seconds * 1000);
    const int firstMs = std::min(1000, totalMs / 2);
    runEventLoopFor(firstMs);
    src1 = src.load();
    painted1 = painted();
    t1 = clock.nsecsElapsed() / 1e9;
    int remaining = totalMs - firstMs;
    if (o.rssAtSeconds > 0 && o.rssAtSeconds * 1000 > firstMs && o.rssAtSeconds * 1000 < totalMs) {
        const int untilRss = int(o.rssAtSeconds * 1000) - firstMs;
        runEventLoopFor(untilRss);
        r.rssEarly = rssMb();
        remaining -= untilRss;
    }
    runEventLoopFor(remaining);
    const double t2 = clock.nsecsElapsed() / 1e9;
    r.srcFps = double(src.load() - src1) / (t2 - t1);
    const quint64 p2 = painted();
    if (p2 != quint64(-1))
        r.paintFps = double(p2 - painted1) / (t2 - t1);
    r.rssEnd = rssMb();
}

// ---- Tessaline: the media layer as the main window drives it ---------------------------------------

TPinList ListFirstPin(TFilterGraph &graph, TFilter &filter, TSysDevEnum &devices, int selected, TEnumMediaType &types)
{
    if (graph.Active())
        graph.SetActive(false);
    filter.SetFilterGraph(&graph);
    filter.BaseFilter.SetMoniker(devices.GetMoniker(selected));
    graph.SetActive(true);
    TPinList pins(filter.AsBaseFilter());
    types.Assign(pins.First());
    graph.SetActive(false);
    return pins;
}

int findDevice(const TSysDevEnum &devices, const QString &name)
{
    for (int i = 0; i < devices.CountFilters(); ++i)
        if (name.isEmpty() || devices.Filters(i).FriendlyName == name)
            return i;
    throw std::runtime_error("device not found: " + name.toStdString());
}

RunResult RunTessaline(const RunOptions &o)
{
    TFilterGraph graph;
    graph.SetMode(gmCapture);
    TFilter videoFilter(QStringLiteral("VideoFilter"), &graph);
    TFilter audioFilter(QStringLiteral("AudioFilter"), &graph);
    TSampleGrabber grabber(QStringLiteral("SampleGrabber1"), &graph);
    TASFWriter writer(QStringLiteral("ASFWriter1"), &graph);
    writer.Profile = wmp_V80_255VideoPDA;
    TVideoWindow window;
    window.setObjectName(QStringLiteral("VideoWindow1"));
    window.SetFilterGraph(&graph);
    window.resize(kPreviewWidth, kPreviewHeight);
    window.show();
    TXMLDocument doc;

    // The selection dialogs' listings.
    TSysDevEnum videoDevices(CLSID_VideoInputDeviceCategory);
    TSysDevEnum audioDevices(CLSID_AudioInputDeviceCategory);
    TEnumMediaType videoTypes, audioTypes;
    ListFirstPin(graph, videoFilter, videoDevices, findDevice(videoDevices, kCameraName), videoTypes).Release();
    for (int i = 0; i < videoTypes.Count();) {
        if (videoTypes.Items(i).FormatType() == FORMAT_VideoInfo)
            ++i;
        else
            videoTypes.Delete(i);
    }
    ListFirstPin(graph, audioFilter, audioDevices, findDevice(audioDevices, {}), audioTypes).Release();
    int chosen = -1;
    for (int i = 0; i < videoTypes.Count(); ++i) {
        const VIDEOINFOHEADER *vih = videoTypes.Items(i).AMMediaType.VideoInfo();
        if (vih && vih->bmiHeader.biWidth == o.size.w && vih->bmiHeader.biHeight == o.size.h)
            chosen = i;
    }
    if (chosen < 0 || audioTypes.Count() == 0)
        throw std::runtime_error("the camera offers no " + o.size.text().toStdString());

    // Start: activate, apply the media types, name the file, build the profile, connect, run.
    graph.SetMode(gmCapture);
    graph.SetActive(true);
    {
        TPinList pins(videoFilter.AsBaseFilter());
        if (!pins.First().AsStreamConfig()->SetFormat(videoTypes.Items(chosen)))
            throw std::runtime_error("SetFormat refused the video type");
    }
    {
        TPinList pins(audioFilter.AsBaseFilter());
        if (!pins.First().AsStreamConfig()->SetFormat(audioTypes.Items(0)))
            throw std::runtime_error("SetFormat refused the audio type");
    }
    writer.SetFileName(o.file);
    std::shared_ptr<IWMProfile> profile = BuildProfile(doc, o.size.w, o.size.h, kDefaultQuality, kDefaultQuality);
    writer.AsConfigAsfWriter()->ConfigureFilterUsingProfile(profile);
    ICaptureGraphBuilder2 *builder = graph.AsCaptureGraphBuilder2();
    bool ok = builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, videoFilter.AsBaseFilter(),
                                    grabber.AsBaseFilter(), window.AsBaseFilter());
    ok = builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, videoFilter.AsBaseFilter(), nullptr,
                               writer.AsBaseFilter()) && ok;
    ok = builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, audioFilter.AsBaseFilter(), nullptr,
                               writer.AsBaseFilter()) && ok;
    if (!ok)
        throw std::runtime_error("RenderStream failed");

    std::atomic<quint64> src{0};
    GstElement *camera = findByFactory(graph.Context()->pipeline(), virtualdev::kCameraElement);
    if (!camera)
        throw std::runtime_error("no camera element in the graph");
    countFramesAt(camera, src);
    // What the writer hands its muxer, counted where AsfWriterBin counts it.
    std::atomic<quint64> muxed{0};
    GstElement *mux = findByFactory(graph.Context()->pipeline(), "asfmux");
    GstPad *muxVideo = mux ? gst_element_get_static_pad(mux, "video_01") : nullptr;
    if (!muxVideo) {
        GstIterator *it = mux ? gst_element_iterate_sink_pads(mux) : nullptr;
        GValue v = G_VALUE_INIT;
        while (it && !muxVideo && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
            auto *pad = GST_PAD(g_value_get_object(&v));
            if (g_str_has_prefix(GST_PAD_NAME(pad), "video"))
                muxVideo = GST_PAD(gst_object_ref(pad));
            g_value_reset(&v);
        }
        g_value_unset(&v);
        if (it)
            gst_iterator_free(it);
    }
    if (!muxVideo)
        throw std::runtime_error("no video input on the muxer");
    gst_pad_add_probe(muxVideo, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      countBuffers, &muxed, nullptr);
    gst_object_unref(muxVideo);

    RunResult r;
    QElapsedTimer clock;
    const double cpu0 = processCpuSeconds();
    const double ui0 = threadCpuSeconds();
    clock.start();
    graph.Play();
    recordFor(o, clock, r, src, [&window] { return quint64(window.FramesPainted()); });
    const qint64 stopAt = clock.nsecsElapsed();
    dumpThreadCpu("tess");
    graph.Stop();
    r.stopMs = (clock.nsecsElapsed() - stopAt) / 1e6;
    graph.SetActive(false);
    r.cpu = processCpuSeconds() - cpu0;
    r.uiCpu = threadCpuSeconds() - ui0;
    r.wall = stopAt / 1e9;
    r.srcFrames = src.load();
    r.muxed = qint64(muxed.load());
    return r;
}

// ---- the bare reference pipeline ------------------------------------------------------------------

struct LastSample {
    std::mutex mutex;
    GstSample *sample = nullptr;
    ~LastSample()
    {
        if (sample)
            gst_sample_unref(sample);
    }
};

GstFlowReturn keepLast(GstAppSink *sink, gpointer data)
{
    auto *last = static_cast<LastSample *>(data);
    GstSample *s = gst_app_sink_pull_sample(sink);
    std::lock_guard<std::mutex> lock(last->mutex);
    if (last->sample)
        gst_sample_unref(last->sample);
    last->sample = s;
    return GST_FLOW_OK;
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        throw std::runtime_error(std::string("missing element ") + factory);
    return e;
}

GstElement *capsFilter(const char *caps)
{
    GstElement *f = make("capsfilter");
    GstCaps *c = gst_caps_from_string(caps);
    g_object_set(f, "caps", c, nullptr);
    gst_caps_unref(c);
    return f;
}

void link(GstElement *a, GstElement *b)
{
    if (!gst_element_link(a, b))
        throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(a) + " to " + GST_ELEMENT_NAME(b));
}

void linkPad(GstElement *a, GstPad *sinkPad)
{
    GstPad *src = gst_element_get_static_pad(a, "src");
    const bool ok = gst_pad_link(src, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (!ok)
        throw std::runtime_error("cannot link to the writer");
}

void linkTee(GstElement *tee, GstElement *next)
{
    GstPad *t = gst_element_request_pad_simple(tee, "src_%u");
    GstPad *s = gst_element_get_static_pad(next, "sink");
    const bool ok = gst_pad_link(t, s) == GST_PAD_LINK_OK;
    gst_object_unref(t);
    gst_object_unref(s);
    if (!ok)
        throw std::runtime_error("cannot link the tee");
}

GstElement *recordQueue()
{
    GstElement *q = make("queue");
    g_object_set(q, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(10 * GST_SECOND), nullptr);
    return q;
}

// Waits for end-of-stream (or an error) on the bus; false on timeout or error.
bool waitEos(GstElement *pipeline, GstClockTime timeout)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, timeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m && !ok) {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        fprintf(stderr, "pipeline error: %s\n", err ? err->message : "?");
        g_clear_error(&err);
    }
    if (m)
        gst_message_unref(m);
    gst_object_unref(bus);
    return ok;
}

WMProfileSettings profileSettings(const Size &s)
{
    TXMLDocument doc;
    return BuildProfile(doc, s.w, s.h, kDefaultQuality, kDefaultQuality)->Settings();
}

RunResult RunBare(const RunOptions &o)
{
    GstElement *pipeline = gst_pipeline_new("bare");
    media::AsfWriterBin writer;
    writer.configure(profileSettings(o.size));
    writer.setFileName(o.file.toStdString());

    // The same source element the virtual camera and microphone devices create, same formats.
    GstElement *cam = make(virtualdev::kCameraElement);
    GstCaps *camCaps = gst_caps_from_string(rawCaps(o.size).toUtf8().constData());
    g_object_set(cam, "device-name", kCameraName, "device-caps", camCaps, nullptr);
    gst_caps_unref(camCaps);
    GstElement *camFilter = capsFilter(rawCaps(o.size).toUtf8().constData());
    GstElement *vtee = make("tee");
    GstElement *pq = make("queue");
    g_object_set(pq, "leaky", 2, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
    GstElement *conv = make("videoconvert");
    GstElement *bgr = capsFilter("video/x-raw,format=BGR");
    GstElement *sink = make("appsink");
    g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "emit-signals", FALSE, nullptr);
    LastSample last;
    GstAppSinkCallbacks cb{};
    cb.new_sample = keepLast;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &last, nullptr);
    GstElement *vq = recordQueue();

    GstElement *mic = make(virtualdev::kMicrophoneElement);
    GstCaps *micCaps = gst_caps_from_string(kMicCaps);
    g_object_set(mic, "device-caps", micCaps, nullptr);
    gst_caps_unref(micCaps);
    GstElement *micFilter = capsFilter(kMicCaps);
    GstElement *atee = make("tee");
    GstElement *aq = recordQueue();

    gst_bin_add_many(GST_BIN(pipeline), cam, camFilter, vtee, pq, conv, bgr, sink, vq, mic, micFilter, atee, aq,
                     writer.element(), nullptr);
    link(cam, camFilter);
    link(camFilter, vtee);
    linkTee(vtee, pq);
    link(pq, conv);
    link(conv, bgr);
    link(bgr, sink);
    linkTee(vtee, vq);
    linkPad(vq, writer.requestVideoPad());
    link(mic, micFilter);
    link(micFilter, atee);
    linkTee(atee, aq);
    linkPad(aq, writer.requestAudioPad());

    std::atomic<quint64> src{0};
    countFramesAt(cam, src);

    RunResult r;
    QElapsedTimer clock;
    const double cpu0 = processCpuSeconds();
    const double ui0 = threadCpuSeconds();
    clock.start();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("the bare pipeline does not run");
    recordFor(o, clock, r, src, [] { return quint64(-1); });
    const qint64 stopAt = clock.nsecsElapsed();
    dumpThreadCpu("bare");
    gst_element_send_event(pipeline, gst_event_new_eos());
    const bool eos = waitEos(pipeline, 60 * GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    r.stopMs = (clock.nsecsElapsed() - stopAt) / 1e6;
    r.cpu = processCpuSeconds() - cpu0;
    r.uiCpu = threadCpuSeconds() - ui0;
    r.wall = stopAt / 1e9;
    r.srcFrames = src.load();
    r.muxed = writer.videoFramesMuxed();
    gst_object_unref(pipeline);
    if (!eos)
        throw std::runtime_error("the bare pipeline did not finish");
    return r;
}

void printRec(const char *impl, const Size &s, int rep, bool pinned, const RunResult &r, const FileFigures &f)
{
    QTextStream out(stdout);
    out << "REC impl=" << impl << " size=" << s.text() << " rep=" << rep << " pinned=" << int(pinned)
        << " wall_s=" << r.wall << " cpu_s=" << r.cpu << " cpu_per_s=" << r.cpu / r.wall << " ui_cpu_per_s=" << r.uiCpu / r.wall << " src_frames=" << r.srcFrames
        << " muxed=" << r.muxed << " file_frames=" << f.videoFrames << " ffprobe_frames=" << f.ffprobeFrames
        << " lost=" << qint64(r.srcFrames) - std::min<qint64>(r.muxed, f.videoFrames)
        << " av_offset_ms=" << f.avOffsetMs << " drift_ms=" << f.driftMs << " video_vs_wall_ms=" << f.videoVsWallMs
        << " stop_ms=" << r.stopMs << " src_fps=" << r.srcFps << " paint_fps=" << r.paintFps
        << " rss_early_mb=" << r.rssEarly << " rss_end_mb=" << r.rssEnd << "\n";
    out.flush();
}

// ---- the writer's encoding cost against ffmpeg ----------------------------------------------------

// Raw I420 frames of the moving test picture, written once and read by both encoders.
QString makeRawFrames(const Size &s, int frames, const QString &dir)
{
    const QString path = QStringLiteral("%1/raw-%2-%3.yuv").arg(dir, s.text()).arg(frames);
    if (QFile::exists(path) && QFileInfo(path).size() == qint64(s.w) * s.h * 3 / 2 * frames)
        return path;
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *src = make("videotestsrc");
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte");
    g_object_set(src, "num-buffers", frames, "horizontal-speed", std::max(s.w / 160, 2), nullptr);
    GstElement *caps = capsFilter(QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1")
                                      .arg(s.w).arg(s.h).arg(kFps).toUtf8().constData());
    GstElement *sink = make("filesink");
    g_object_set(sink, "location", path.toUtf8().constData(), nullptr);
    gst_bin_add_many(GST_BIN(p), src, caps, sink, nullptr);
    link(src, caps);
    link(caps, sink);
    gst_element_set_state(p, GST_STATE_PLAYING);
    const bool ok = waitEos(p, 120 * GST_SECOND);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    if (!ok)
        throw std::runtime_error("could not write the raw frames");
    return path;
}

struct WriterCost {
    double writer = 0; // the writer bin's own threads: queue, encoders, muxer, file
    CpuTime process;   // the whole process, reading the raw frames from disk included
};

// The writer bin alone, fed as fast as it takes them.
WriterCost encodeWithWriter(const Size &s, const QString &raw, int frames, const QString &out)
{
    GstElement *p = gst_pipeline_new(nullptr);
    media::AsfWriterBin writer;
    writer.configure(profileSettings(s));
    writer.setFileName(out.toStdString());
    GstElement *file = make("filesrc");
    g_object_set(file, "location", raw.toUtf8().constData(), nullptr);
    GstElement *parse = make("rawvideoparse");
    g_object_set(parse, "width", s.w, "height", s.h, nullptr);
    gst_util_set_object_arg(G_OBJECT(parse), "format", "i420");
    gst_util_set_object_arg(G_OBJECT(parse), "framerate", "30/1");
    GstElement *asrc = make("audiotestsrc");
    const int samplesPerBuffer = 320;
    g_object_set(asrc, "freq", 440.0, "volume", 0.3, "samplesperbuffer", samplesPerBuffer, "num-buffers",
                 frames * 16000 / kFps / samplesPerBuffer, nullptr);
    GstElement *acaps = capsFilter("audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1");
    gst_bin_add_many(GST_BIN(p), file, parse, asrc, acaps, writer.element(), nullptr);
    link(file, parse);
    linkPad(parse, writer.requestVideoPad());
    link(asrc, acaps);
    linkPad(acaps, writer.requestAudioPad());
    const CpuTime cpu0 = processCpuTime();
    const std::map<int, ThreadTime> threads0 = threadTimes();
    gst_element_set_state(p, GST_STATE_PLAYING);
    const bool ok = waitEos(p, 600 * GST_SECOND);
    dumpThreadCpu("encode");
    // Every element of the writer runs on the threads of its two input queues.
    const double writerCpu = threadCpuBetween(threads0, threadTimes(), {"video_queue", "audio_queue"});
    gst_element_set_state(p, GST_STATE_NULL);
    const CpuTime end = processCpuTime();
    const WriterCost cpu{writerCpu, {end.user - cpu0.user, end.sys - cpu0.sys}};
    const guint64 muxed = writer.videoFramesMuxed();
    gst_object_unref(p);
    if (!ok || muxed != guint64(frames))
        throw std::runtime_error("the writer encoded " + std::to_string(muxed) + " of " + std::to_string(frames));
    if (cpu.writer <= 0)
        throw std::runtime_error("the writer's threads were not found by name");
    return cpu;
}

// ffmpeg on the same raw frames with the same codec settings; returns the child's CPU time.
CpuTime encodeWithFfmpeg(const Size &s, const QString &raw, int frames, const QString &out)
{
    const WMProfileSettings ps = profileSettings(s);
    media::AsfWriterBin clampCheck; // the bitrates the writer really uses (WMA's floor applied)
    clampCheck.configure(ps);
    const WMProfileSettings used = clampCheck.profile();
    const double seconds = double(frames) / kFps;
    QStringList args = {"-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        "-s", s.text(), "-r", QString::number(kFps), "-i", raw,
                        "-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:sample_rate=16000:duration=%1").arg(seconds),
                        "-c:v", "wmv2", "-b:v", QString::number(used.VideoBitrate), "-g", QString::number(kFps),
                        "-c:a", "wmav2", "-b:a", QString::number(used.AudioBitrate), "-ar", "16000", "-ac", "1",
                        "-t", QString::number(seconds), out};
    std::vector<QByteArray> store;
    store.push_back("ffmpeg");
    for (const QString &a : args)
        store.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &b : store)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run ffmpeg");
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed");
    return toCpuTime(ru);
}

// ---- listing --------------------------------------------------------------------------------------

void runList(int reps)
{
    TFilterGraph graph;
    graph.SetMode(gmCapture);
    TFilter filter(QStringLiteral("VideoFilter"), &graph);
    TSysDevEnum devices(CLSID_VideoInputDeviceCategory);
    const int i = findDevice(devices, kCameraName);
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        TEnumMediaType types;
        QElapsedTimer t;
        t.start();
        ListFirstPin(graph, filter, devices, i, types).Release();
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (types.Count() == 0)
            throw std::runtime_error("no media types listed");
    }
    std::sort(ms.begin(), ms.end());
    QTextStream(stdout) << "LIST reps=" << reps << " median_ms=" << ms[ms.size() / 2] << " max_ms=" << ms.back() << "\n";
}

// ---- report -----------------------------------------------------------------------------------------

using Fields = QMap<QString, QString>;

Fields parseLine(const QString &line)
{
    Fields f;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    f[QStringLiteral("kind")] = parts.value(0);
    for (const QString &p : parts.mid(1)) {
        const int eq = p.indexOf(QLatin1Char('='));
        if (eq > 0)
            f[p.left(eq)] = p.mid(eq + 1);
    }
    return f;
}

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maxOf(const std::vector<double> &v)
{
    double m = NAN;
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(m) || x > m))
            m = x;
    return m;
}

QString num(double v, int prec = 2)
{
    return std::isnan(v) ? QStringLiteral("na") : QString::number(v, 'f', prec);
}

int report(const QStringList &files)
{
    std::vector<Fields> recs, encs, lists;
    for (const QString &name : files) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
            const Fields fl = parseLine(line.trimmed());
            if (fl["kind"] == "REC")
                recs.push_back(fl);
            else if (fl["kind"] == "ENC")
                encs.push_back(fl);
            else if (fl["kind"] == "LIST")
                lists.push_back(fl);
        }
    }
    QStringList sizes;
    for (const Fields &r : recs)
        if (!sizes.contains(r["size"]) && r["long"].isEmpty())
            sizes << r["size"];
    QTextStream out(stdout);
    auto pick = [&](const QString &size, const QString &impl, int pinned, const QString &key, bool longRun = false) {
        std::vector<double> v;
        for (const Fields &r : recs)
            if (r["size"] == size && r["impl"] == impl && r["pinned"].toInt() == pinned
                && r["long"].isEmpty() != longRun)
                v.push_back(r[key].toDouble());
        return v;
    };
    double worstCpu = NAN, worstLost = NAN, worstOffset = NAN, worstStop = NAN;
    auto worse = [](double &acc, double v) {
        if (!std::isnan(v) && (std::isnan(acc) || v > acc))
            acc = v;
    };
    out << "| size | CPU s per s, Tessaline | CPU s per s, bare | ratio (median of pairs) | writer fps/CPU s ÷ ffmpeg, median of pairs (whole process, reading the frames included)"
           " | frames lost (free / 2 cores) | A/V start offset ms | Stop ms | preview fps painted | camera fps |\n";
    out << "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const QString &size : sizes) {
        const std::vector<double> t = pick(size, "tess", 0, "cpu_per_s"), b = pick(size, "bare", 0, "cpu_per_s");
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(t.size(), b.size()); ++i)
            ratios.push_back(t[i] / b[i]);
        const double ratio = median(ratios);
        worse(worstCpu, ratio);
        const double lostFree = maxOf(pick(size, "tess", 0, "lost"));
        const double lostPinned = maxOf(pick(size, "tess", 1, "lost"));
        worse(worstLost, lostFree);
        worse(worstLost, lostPinned);
        std::vector<double> offsets = pick(size, "tess", 0, "av_offset_ms");
        for (double x : pick(size, "tess", 1, "av_offset_ms"))
            offsets.push_back(x);
        worse(worstOffset, maxOf(offsets));
        const double stop = maxOf(pick(size, "tess", 0, "stop_ms"));
        worse(worstStop, stop);
        std::vector<double> encRatios, encProcess;
        for (const Fields &e : encs)
            if (e["size"] == size) {
                encRatios.push_back(e["ratio"].toDouble());
                encProcess.push_back(e["process_ratio"].toDouble());
            }
        const double enc = median(encRatios);
        out << "| " << size << " | " << num(median(t), 3) << " | " << num(median(b), 3) << " | " << num(ratio, 3)
            << " | " << num(enc, 3) << " (" << num(median(encProcess), 3) << ") | " << num(lostFree, 0) << " / " << num(lostPinned, 0) << " | "
            << num(maxOf(offsets), 1) << " | " << num(stop, 0) << " (bare " << num(maxOf(pick(size, "bare", 0, "stop_ms")), 0)
            << ") | " << num(median(pick(size, "tess", 0, "paint_fps")), 1) << " | "
            << num(median(pick(size, "tess", 0, "src_fps")), 1) << " |\n";
    }
    double listMs = NAN;
    for (const Fields &l : lists) {
        worse(listMs, l["median_ms"].toDouble());
        out << "\nListing the media types of a device (open, read, close): median " << l["median_ms"] << " ms, max "
            << l["max_ms"] << " ms over " << l["reps"] << " runs\n";
    }
    double rssGrowth = NAN;
    for (const Fields &r : recs) {
        if (r["long"].isEmpty())
            continue;
        out << "\nLong run (" << r["long"] << ", " << r["size"] << ", " << num(r["wall_s"].toDouble(), 0)
            << " s): Stop " << num(r["stop_ms"].toDouble(), 0) << " ms, frames lost " << r["lost"]
            << ", A/V offset " << num(r["av_offset_ms"].toDouble(), 1) << " ms, drift " << num(r["drift_ms"].toDouble(), 1)
            << " ms, video duration vs wall " << num(r["video_vs_wall_ms"].toDouble(), 1) << " ms";
        worse(worstStop, r["stop_ms"].toDouble());
        worse(worstLost, r["lost"].toDouble());
        worse(worstOffset, r["av_offset_ms"].toDouble());
        const double early = r["rss_early_mb"].toDouble(), end = r["rss_end_mb"].toDouble();
        if (!std::isnan(early) && early > 0) {
            out << ", RSS " << num(early, 1) << " MB at 1 min, " << num(end, 1) << " MB at the end (growth "
                << num(end - early, 1) << " MB)";
            worse(rssGrowth, end - early);
        }
        out << "\n";
    }
    out << "\nRESULT cpu_ratio=" << num(worstCpu, 3) << " lost_frames=" << num(worstLost, 0)
        << " av_offset_ms=" << num(worstOffset, 1) << " stop_ms=" << num(worstStop, 0) << " list_ms=" << num(listMs, 1)
        << " rss_growth_mb=" << num(rssGrowth, 1) << "\n";
    return std::isnan(worstCpu) ? 1 : 0;
}

QString argValue(const QStringList &args, const QString &name, const QString &def = {})
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : def;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    const QStringList args = [&] {
        QStringList a;
        for (int i = 1; i < argc; ++i)
            a << QString::fromLocal8Bit(argv[i]);
        return a;
    }();
    const QString mode = args.value(0);
    if (mode == QLatin1String("report"))
        return report(args.mid(1));
    if (mode.isEmpty() || mode == QLatin1String("--help")) {
        fprintf(stderr,
                "usage: tessaline_bench pairs --sizes WxH,... --seconds S --pairs N --outdir D [--pinned]\n"
                "       tessaline_bench long --size WxH --seconds S --outdir D [--rss-at S] --tag NAME\n"
                "       tessaline_bench encode --sizes WxH,... --frames N [--pairs N] --outdir D\n"
                "       tessaline_bench list [--reps N]\n"
                "       tessaline_bench report FILE...\n");
        return 2;
    }

    media::Initialize(&argc, &argv);
    QApplication app(argc, argv);
    virtualdev::Register();
    virtualdev::HideOtherProviders();

    const QString outdir = argValue(args, "--outdir", QDir::tempPath());
    QDir().mkpath(outdir);
    QStringList sizeTexts = argValue(args, "--sizes", argValue(args, "--size", "640x480,1280x720,1920x1080")).split(',');
    std::vector<Size> sizes;
    for (const QString &s : sizeTexts)
        sizes.push_back(parseSize(s));

    // A camera that offers every benchmarked size uncompressed, as webcams at these sizes over USB 3 do.
    virtualdev::DeviceSpec cam;
    cam.name = kCameraName;
    for (const Size &s : {Size{640, 480}, Size{1280, 720}, Size{1920, 1080}})
        cam.caps.push_back(rawCaps(s).toStdString());
    for (const Size &s : sizes)
        if (std::find(cam.caps.begin(), cam.caps.end(), rawCaps(s).toStdString()) == cam.caps.end())
            cam.caps.push_back(rawCaps(s).toStdString());
    virtualdev::SetCameras({cam});
    virtualdev::SetMicrophones({virtualdev::DefaultMicrophone()});

    try {
        if (mode == QLatin1String("list")) {
            runList(argValue(args, "--reps", "10").toInt());
            return 0;
        }
        if (mode == QLatin1String("encode")) {
            const int frames = argValue(args, "--frames", "150").toInt();
            const int pairs = std::max(1, argValue(args, "--pairs", "1").toInt());
            for (const Size &s : sizes) {
                const QString raw = makeRawFrames(s, frames, outdir);
                const QString ourFile = outdir + "/enc-writer-" + s.text() + ".wmv";
                const QString ffFile = outdir + "/enc-ffmpeg-" + s.text() + ".wmv";
                for (int rep = 0; rep < pairs; ++rep) {
                    // One CPU-time sample of either side varies by more than the difference we look
                    // for; pairs with the order swapped each time let the report take a median.
                    WriterCost ours;
                    CpuTime ff;
                    if (rep % 2 == 0) {
                        ours = encodeWithWriter(s, raw, frames, ourFile);
                        ff = encodeWithFfmpeg(s, raw, frames, ffFile);
                    } else {
                        ff = encodeWithFfmpeg(s, raw, frames, ffFile);
                        ours = encodeWithWriter(s, raw, frames, ourFile);
                    }
                    QTextStream(stdout) << "ENC size=" << s.text() << " rep=" << rep << " frames=" << frames
                                        << " writer_cpu_s=" << ours.writer << " process_cpu_s=" << ours.process.total()
                                        << " ffmpeg_cpu_s=" << ff.total() << " process_sys_s=" << ours.process.sys
                                        << " ffmpeg_sys_s=" << ff.sys
                                        << " writer_bytes=" << QFileInfo(ourFile).size()
                                        << " ffmpeg_bytes=" << QFileInfo(ffFile).size()
                                        << " writer_fps_cpu=" << frames / ours.writer
                                        << " ffmpeg_fps_cpu=" << frames / ff.total()
                                        << " ratio=" << ff.total() / ours.writer
                                        << " process_ratio=" << ff.total() / ours.process.total() << "\n";
                }
                QFile::remove(raw);
            }
            return 0;
        }
        const double seconds = argValue(args, "--seconds", "10").toDouble();
        if (mode == QLatin1String("pairs")) {
            const int pairs = argValue(args, "--pairs", "3").toInt();
            const bool pinned = args.contains("--pinned");
            for (const Size &s : sizes) {
                for (int rep = 0; rep < pairs; ++rep) {
                    // Alternating, with the order swapped every pair, so that drifts of the machine
                    // fall on both sides.
                    for (int k = 0; k < 2; ++k) {
                        const bool tess = (k == 0) == (rep % 2 == 0);
                        if (pinned && !tess)
                            continue;
                        RunOptions o;
                        o.size = s;
                        o.seconds = seconds;
                        o.file = QStringLiteral("%1/%2-%3-%4%5.wmv").arg(outdir, tess ? "tess" : "bare", s.text()).arg(rep).arg(pinned ? "-pinned" : "");
                        QFile::remove(o.file);
                        const RunResult r = tess ? RunTessaline(o) : RunBare(o);
                        printRec(tess ? "tess" : "bare", s, rep, pinned, r, readFile(o.file, r.wall));
                    }
                }
            }
            return 0;
        }
        if (mode == QLatin1String("long")) {
            RunOptions o;
            o.size = sizes.front();
            o.seconds = seconds;
            o.rssAtSeconds = argValue(args, "--rss-at", "0").toDouble();
            const QString tag = argValue(args, "--tag", "long");
            o.file = QStringLiteral("%1/%2-%3.wmv").arg(outdir, tag, o.size.text());
            QFile::remove(o.file);
            const bool bare = argValue(args, "--impl", "tess") == QLatin1String("bare");
            const RunResult r = bare ? RunBare(o) : RunTessaline(o);
            const FileFigures f = readFile(o.file, r.wall);
            QTextStream out(stdout);
            out << "REC long=" << tag << " impl=" << (bare ? "bare" : "tess") << " size=" << o.size.text() << " rep=0 pinned=0 wall_s=" << r.wall
                << " cpu_s=" << r.cpu << " src_frames=" << r.srcFrames << " muxed=" << r.muxed << " file_frames=" << f.videoFrames
                << " ffprobe_frames=" << f.ffprobeFrames << " lost=" << qint64(r.srcFrames) - std::min<qint64>(r.muxed, f.videoFrames) << " av_offset_ms=" << f.avOffsetMs
                << " drift_ms=" << f.driftMs << " video_vs_wall_ms=" << f.videoVsWallMs << " stop_ms=" << r.stopMs
                << " paint_fps=" << r.paintFps << " rss_early_mb=" << r.rssEarly << " rss_end_mb=" << r.rssEnd << "\n";
            return 0;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "tessaline_bench: %s\n", e.what());
        return 1;
    }
    fprintf(stderr, "tessaline_bench: unknown mode %s\n", qPrintable(mode));
    return 2;
}
