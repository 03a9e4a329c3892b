// SPDX-License-Identifier: GPL-2.0-or-later
#include "Runs.h"

#include "Pipeline.h"
#include "WindowDriver.h"
#include "media/detail/AsfWriterBin.h"
#include "media/virtual/VirtualDevices.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace bench {

namespace {

// The reference's microphone and the filter behind it both take this one string, so the format
// offered and the format demanded cannot drift apart.
const char *const kMicCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";

// Start-up and wind-down stay out of the averages: at most 2 s are skipped at the start and at
// most 1 s at the end. A 20 s run is measured from 2 s to 19 s, a 5 s run from 1 s to 4.5 s.
double MeasureFromImpl(double s) { return std::min(2.0, 0.2 * s); }
double MeasureToImpl(double s) { return s - std::min(1.0, 0.1 * s); }

// The caps of the camera's own format at that size, as the virtual camera lists it.
std::string CameraCaps(const Size &s)
{
    // The commas at both ends make the match exact, so that a height of 480 does not also find
    // 4800. The first format in the list that has both numbers wins.
    const std::string tag = ",width=" + std::to_string(s.w) + ",height=" + std::to_string(s.h) + ",";
    for (const std::string &c : BenchCamera().caps)
        if (c.find(tag) != std::string::npos)
            return c;
    throw std::runtime_error("the camera has no format at " + s.text().toStdString());
}

// Runs on the streaming thread that pushes the data, while the event loop reads the counter from
// another. A buffer list arrives as one call, so it adds its length. Relaxed order is enough
// because the number alone is shared and no other data depends on it.
GstPadProbeReturn CountBuffers(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    auto *n = static_cast<std::atomic<quint64> *>(counter);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n->fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)), std::memory_order_relaxed);
    else
        n->fetch_add(1, std::memory_order_relaxed);
    // OK lets the data pass on unchanged; the probe just counts.
    return GST_PAD_PROBE_OK;
}

// The probe keeps the counter's address, not a copy, so the counter has to stay alive as long as
// data flows through the pad. Giving back the pad reference does not remove the probe.
void CountFramesAt(GstElement *element, std::atomic<quint64> &counter)
{
    GstPad *pad = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      CountBuffers, &counter, nullptr);
    gst_object_unref(pad);
}

// Searches nested bins too and gives back the first element made by that factory, or null. The
// pointer is borrowed: the reference held in the GValue is dropped before returning, so it is good
// only while the bin keeps the element.
GstElement *FindByFactory(GstElement *bin, const char *factory)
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

// Lets the recording run until `seconds` after `t0` with the event loop turning, sampling memory
// and taking the CPU, camera and painting counts at the two ends of the measured part.
void Observe(const RecOptions &o, double t0, const std::function<quint64()> &camera,
             const std::function<quint64()> &painted, RecResult &r)
{
    // NaN marks the state here: tA is NaN until the measured part begins, and r.cpuPerS is NaN
    // until it ends. The result therefore has to arrive with cpuPerS still NaN, or the closing
    // figures would be skipped.
    const double from = MeasureFromImpl(o.seconds), to = MeasureToImpl(o.seconds);
    const pid_t xserver = pid_t(qEnvironmentVariableIntValue("TESSALINE_BENCH_XSERVER_PID"));
    double cpu0 = NAN, ui0 = NAN, x0 = NAN, tA = NAN;
    quint64 cam0 = 0, paint0 = 0;
    bool early = false;
    InstructionCounter instructions;
    std::map<int, ThreadCpu> threads0;
    r.rssPeak = r.rssStart;
    QEventLoop loop;
    QTimer tick;
    // Qt's default coarse timer may shift its ticks by some percent; a precise one keeps the ends
    // of the measured part close to where they are meant to be.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(50);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double t = Now() - t0;
        // Comparisons with NaN are false, so a peak that began as NaN would stay so without its
        // own test. A failed reading is left out of the peak.
        const double rss = RssMb();
        if (!std::isnan(rss) && (std::isnan(r.rssPeak) || rss > r.rssPeak))
            r.rssPeak = rss;
        // A flag, not the value, records that the early sample was taken, because the sample
        // itself may be NaN. Zero for rssAtSeconds turns it off.
        if (!early && o.rssAtSeconds > 0 && t >= o.rssAtSeconds) {
            early = true;
            r.rssEarly = rss;
        }
        // Start and end are separate branches, so they fall in different ticks and the span cannot
        // be empty. If a 10 s run gets its first tick at 11 s, that tick takes the start counts,
        // and the next one takes the end counts and quits.
        if (std::isnan(tA) && t >= from) {
            tA = Now();
            cpu0 = ProcessCpuSeconds();
            ui0 = ThreadCpuSeconds();
            x0 = OtherProcessCpuSeconds(xserver);
            cam0 = camera();
            paint0 = painted();
            threads0 = ThreadCpuTable();
            // Counting costs every switch of a counted thread (more so in a virtual machine), so
            // only the work pass counts, and its CPU figures are not used.
            if (o.pass == QLatin1String("work"))
                instructions.start();
        } else if (!std::isnan(tA) && t >= to && std::isnan(r.cpuPerS)) {
            // The rates divide by the time that really passed, not by the planned length, because
            // ticks land late. If process CPU goes from 3.0 s to 10.0 s over a span of 7.0 s,
            // cpuPerS is 1.0, one core kept busy.
            const double span = Now() - tA;
            r.cpuPerS = (ProcessCpuSeconds() - cpu0) / span;
            r.uiCpuPerS = (ThreadCpuSeconds() - ui0) / span;
            r.xCpuPerS = (OtherProcessCpuSeconds(xserver) - x0) / span;
            r.instrPerS = instructions.read() / span;
            const std::map<int, ThreadCpu> threads1 = ThreadCpuTable();
            // GStreamer names a queue's streaming thread after its source pad, and the elements
            // behind the queue run in it. Work done there is thus considered along with the
            // threads whose names begin with the encoder's prefix.
            r.encoderThreadMax = BusiestThread(threads0, threads1, span, [](const QString &name) {
                return name.startsWith(QLatin1String("wmv2enc:")) || name == QLatin1String("video_queue:src");
            });
            r.decoderThreadMax = BusiestThread(threads0, threads1, span, [](const QString &name) {
                return name.startsWith(QLatin1String("jpegdec"));
            });
            r.threadCpu = CpuByThreadName(threads0, threads1, span);
            r.srcFps = double(camera() - cam0) / span;
            const quint64 p = painted();
            // The largest quint64 is the callers' way of saying that painting is not counted;
            // paintFps then keeps the value it came with.
            if (p != quint64(-1))
                r.paintFps = double(p - paint0) / span;
        }
        // A starved process may skip past both ends in one turn; the measured part is still taken.
        if (t >= o.seconds && !std::isnan(r.cpuPerS))
            loop.quit();
    });
    tick.start();
    loop.exec();
    // Taken before the caller stops the recording, so memory released or used by stopping is not
    // in it.
    r.rssEnd = RssMb();
}

void Finish(const RecOptions &o, RecResult &r)
{
    // Needs r.wall set and the recording stopped, since it reads the finished file. With 300
    // frames expected, 298 in the file give 2 lost and 301 give 0; a negative count is taken as no
    // frames, so all 300 are lost.
    r.file = ReadFile(o.file);
    r.expected = ExpectedFrames(r.wall);
    r.lost = std::max(0, r.expected - std::max(0, r.file.videoFrames));
}

// ---- the program in its window --------------------------------------------------------------------

RecResult RunProgram(const RecOptions &o)
{
    RecResult r;
    r.platform = QGuiApplication::platformName();
    ProgramWindows windows;
    windows.Start(o.size, o.file, o.quality);
    const double t0 = Now();
    r.rssStart = RssMb();
    std::atomic<quint64> camera{0};
    GstElement *cam = FindByFactory(windows.Pipeline(), virtualdev::kCameraElement);
    if (!cam)
        throw std::runtime_error("no camera element in the recording");
    // Frames that passed before the probe was added are missing from the count. That does no harm,
    // as Observe uses the difference between two readings.
    CountFramesAt(cam, camera);
    windows.Focus();
    Observe(o, t0, [&camera] { return camera.load(); }, [&windows] { return windows.FramesPainted(); }, r);
    // The preview area and the encoder count are read while the window and its pipeline are still
    // running, ahead of the stop.
    r.preview = windows.PreviewArea();
    if (GstElement *enc = FindByFactory(windows.Pipeline(), "tessalinewmv2enc"))
        g_object_get(enc, "running-instances", &r.encoders, nullptr);
    const ProgramWindows::StopTimes st = windows.StopWithKey();
    // With the key sent at 10.000 s, the handler reached at 10.004 s and the window closed at
    // 10.120 s, stopMs is 120, keyToHandlerMs 4 and handlerToClosedMs 116.
    r.stopMs = (st.closed - st.keySent) * 1000;
    r.keySeenMs = (st.keySeen - st.keySent) * 1000;
    r.keyToHandlerMs = (st.handler - st.keySent) * 1000;
    r.handlerToClosedMs = (st.closed - st.handler) * 1000;
    // The recorded time ends at the handler, not at closing: expected frames are worked out from
    // it, and the time spent finishing the file would add frames that were not due.
    r.wall = st.handler - t0;
    Finish(o, r);
    return r;
}

// ---- the reference: the same work in one pipeline built here ---------------------------------------

struct LastSample {
    GstSample *sample = nullptr;
    ~LastSample()
    {
        if (sample)
            gst_sample_unref(sample);
    }
};

// Pulling hands over a reference, so the sample held before is released first and one at most is
// kept. The last one is left to LastSample's destructor.
GstFlowReturn KeepLast(GstAppSink *sink, gpointer data)
{
    auto *last = static_cast<LastSample *>(data);
    GstSample *s = gst_app_sink_pull_sample(sink);
    if (last->sample)
        gst_sample_unref(last->sample);
    last->sample = s;
    return GST_FLOW_OK;
}

GstElement *Camera(const Size &size)
{
    GstElement *cam = Make(virtualdev::kCameraElement);
    GstCaps *caps = gst_caps_from_string(CameraCaps(size).c_str());
    g_object_set(cam, "device-name", virtualdev::DefaultCamera().name.c_str(), "device-caps", caps, nullptr);
    // The element holds its own reference once the property is set, so the one made here is given
    // back.
    gst_caps_unref(caps);
    return cam;
}

RecResult RunReference(const RecOptions &o)
{
    RecResult r;
    // The program's window is on the X server when Qt's platform is xcb, on the compositor when it
    // is wayland; the reference paints there too, with the window system's own sink.
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // The platform name alone is not enough: the matching display variable must be set as well,
    // otherwise the run falls back to the offscreen sink.
    const bool x11 = platform == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = platform == QLatin1String("wayland") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    r.platform = x11 ? QStringLiteral("xcb") : wayland ? QStringLiteral("wayland") : QStringLiteral("offscreen");
    // A search limited to position 0 is a test for the beginning of the string. It decides whether
    // a decoder goes into the chain.
    const bool mjpg = CameraCaps(o.size).rfind("image/jpeg", 0) == 0;
    // The size the program's preview scales to: the largest that fits its area in device pixels.
    QSize preview(o.size.w, o.size.h);
    // A 3840x2160 camera in an area of 1280x800 gives 1280x720. The lower bound of 1x1 keeps a
    // very thin area from rounding a side to 0, which the caps could not use.
    if (!o.previewArea.isEmpty())
        preview = preview.scaled(o.previewArea, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    r.preview = preview;

    GstElement *pipeline = gst_pipeline_new("reference");
    media::AsfWriterBin writer;
    writer.configure(RecordingProfileSettings(o.size, o.quality));
    writer.setFileName(o.file.toStdString());

    GstElement *cam = Camera(o.size);
    GstElement *camFilter = CapsFilter(CameraCaps(o.size));
    GstElement *decode = mjpg ? Make("jpegdec") : nullptr;
    GstElement *vtee = Make("tee");
    GstElement *pq = Make("queue");
    // Leaky mode 2 drops the oldest buffers when three are waiting, so a slow preview loses
    // pictures instead of holding up the recording through the tee. Zero switches a limit off. The
    // values pass through variable arguments, so their types must match the properties exactly,
    // hence guint64(0).
    g_object_set(pq, "leaky", 2, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
    // The preview chain is the program's own (planar 4:2:0, scaled, then converted to 32 bits): the
    // cheapest way known to do this work, so that the reference is not handicapped by a slower one.
    GstElement *planar = Make("videoconvert");
    GstElement *planarCaps = CapsFilter("video/x-raw,format=I420");
    GstElement *scale = Make("videoscale");
    g_object_set(scale, "add-borders", FALSE, nullptr);
    GstElement *sized = CapsFilter("video/x-raw,width=" + std::to_string(preview.width()) +
                                   ",height=" + std::to_string(preview.height()));
    GstElement *convert = Make("videoconvert");
    // Both names give the same 32-bit word, with red above green above blue; the byte order in
    // memory depends on the machine.
    GstElement *scaled = CapsFilter("video/x-raw,format=" + std::string(G_BYTE_ORDER == G_LITTLE_ENDIAN ? "BGRx" : "xRGB"));
    // On an X server or a compositor the picture is painted into a window as the program's is;
    // without one it is kept as the program's window keeps it.
    GstElement *sink = Make(x11 ? "ximagesink" : wayland ? "waylandsink" : "appsink");
    LastSample last;
    if (x11 || wayland) {
        // Without clock sync and QoS the sink paints frames as they come and does not ask the
        // elements before it to skip late ones, which would make the reference do less work.
        g_object_set(sink, "sync", FALSE, "qos", FALSE, nullptr);
    } else {
        g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks cb{};
        cb.new_sample = KeepLast;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &last, nullptr);
    }
    GstElement *vq = Make("queue");
    // Time is the one limit left, so the writer may fall up to 10 s behind before the tee has to
    // wait. The audio queue is set the same way.
    g_object_set(vq, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(10 * GST_SECOND), nullptr);

    GstElement *mic = Make(virtualdev::kMicrophoneElement);
    GstCaps *micCaps = gst_caps_from_string(kMicCaps);
    g_object_set(mic, "device-caps", micCaps, nullptr);
    gst_caps_unref(micCaps);
    GstElement *micFilter = CapsFilter(kMicCaps);
    GstElement *atee = Make("tee");
    GstElement *aq = Make("queue");
    g_object_set(aq, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(10 * GST_SECOND), nullptr);

    // The bin takes over the elements, and they must share it before they can be linked.
    gst_bin_add_many(GST_BIN(pipeline), cam, camFilter, vtee, pq, planar, planarCaps, scale, sized, convert, scaled, sink, vq, mic, micFilter, atee, aq,
                     writer.element(), nullptr);
    Link(cam, camFilter);
    // Added separately because a null decoder in the call above would end its argument list early.
    // It sits before the tee, so preview and writer share one decoding of each frame.
    if (decode) {
        gst_bin_add(GST_BIN(pipeline), decode);
        Link(camFilter, decode);
        Link(decode, vtee);
    } else {
        Link(camFilter, vtee);
    }
    LinkTee(vtee, pq);
    Link(pq, planar);
    Link(planar, planarCaps);
    Link(planarCaps, scale);
    Link(scale, sized);
    Link(sized, convert);
    Link(convert, scaled);
    Link(scaled, sink);
    LinkTee(vtee, vq);
    LinkToPad(vq, writer.requestVideoPad());
    Link(mic, micFilter);
    Link(micFilter, atee);
    LinkTee(atee, aq);
    LinkToPad(aq, writer.requestAudioPad());

    std::atomic<quint64> camera{0};
    CountFramesAt(cam, camera);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("the reference pipeline does not run");
    const double t0 = Now();
    r.rssStart = RssMb();
    Observe(o, t0, [&camera] { return camera.load(); }, [] { return quint64(-1); }, r);
    const double stopAt = Now();
    // End of stream has to travel through to the sinks for the writer to complete the file. Going
    // straight to NULL would cut it short, so the state change waits for it, for up to 60 s.
    gst_element_send_event(pipeline, gst_event_new_eos());
    const bool eos = WaitEos(pipeline, 60 * GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // There is no key or handler here, so both figures are the same time: from sending end of
    // stream to the pipeline being down.
    r.handlerToClosedMs = r.stopMs = (Now() - stopAt) * 1000;
    r.wall = stopAt - t0;
    gst_object_unref(pipeline);
    // Checked after the clean-up, so the pipeline is released on this path too.
    if (!eos)
        throw std::runtime_error("the reference pipeline did not finish");
    Finish(o, r);
    return r;
}

// ---- the camera alone: what both sides pay for the virtual camera itself -----------------------------

RecResult RunCameraAlone(const RecOptions &o)
{
    RecResult r;
    r.platform = QStringLiteral("none");
    GstElement *pipeline = gst_pipeline_new("camera");
    GstElement *cam = Camera(o.size);
    GstElement *filter = CapsFilter(CameraCaps(o.size));
    // The frames are thrown away undecoded, leaving the cost of producing them. No file is
    // written, so there is no end of stream to wait for and Finish is not called; the file and
    // loss figures keep their defaults.
    GstElement *sink = Make("fakesink");
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), cam, filter, sink, nullptr);
    Link(cam, filter);
    Link(filter, sink);
    std::atomic<quint64> camera{0};
    CountFramesAt(cam, camera);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("the camera does not run");
    const double t0 = Now();
    r.rssStart = RssMb();
    Observe(o, t0, [&camera] { return camera.load(); }, [] { return quint64(-1); }, r);
    r.wall = Now() - t0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return r;
}

} // namespace

double MeasureFrom(double seconds) { return MeasureFromImpl(seconds); }
double MeasureTo(double seconds) { return MeasureToImpl(seconds); }

RecResult Record(const RecOptions &o)
{
    if (o.impl == QLatin1String("prog"))
        return RunProgram(o);
    if (o.impl == QLatin1String("ref"))
        return RunReference(o);
    if (o.impl == QLatin1String("cam"))
        return RunCameraAlone(o);
    // The names are matched exactly, including case; anything else is refused before a recording
    // starts.
    throw std::invalid_argument("unknown --impl " + o.impl.toStdString());
}

QString RecLine(const RecOptions &o, const RecResult &r)
{
    QString line;
    QTextStream out(&line);
    auto size = [](const QSize &s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); };
    // Spaces separate the fields and the first word is the kind, which is the form ParseLine takes
    // apart. The stream writes numbers with six significant digits, so 2345678901 instructions per
    // second come out as 2.34568e+09, and a figure not measured as nan.
    out << "REC pass=" << o.pass << " impl=" << o.impl << " size=" << o.size.text() << " rep=" << o.rep
        << " platform=" << r.platform << " wall_s=" << r.wall << " cpu_per_s=" << r.cpuPerS
        << " ui_cpu_per_s=" << r.uiCpuPerS << " x_cpu_per_s=" << r.xCpuPerS
        << " instr_per_s=" << r.instrPerS << " expected=" << r.expected
        << " file_frames=" << r.file.videoFrames << " ffprobe_frames=" << r.file.ffprobeFrames << " lost=" << r.lost
        << " gap_frames=" << r.file.gapFrames
        << " stop_ms=" << r.stopMs << " key_seen_ms=" << r.keySeenMs << " key_to_handler_ms=" << r.keyToHandlerMs
        << " handler_to_closed_ms=" << r.handlerToClosedMs << " rss_start_mb=" << r.rssStart
        << " rss_peak_mb=" << r.rssPeak << " rss_early_mb=" << r.rssEarly << " rss_end_mb=" << r.rssEnd
        << " paint_fps=" << r.paintFps << " src_fps=" << r.srcFps << " av_offset_ms=" << r.file.avOffsetMs
        << " drift_ms=" << r.file.driftMs << " video_span_s=" << r.file.videoSpanS
        << (o.impl == QLatin1String("prog") ? " preview_area=" : " preview=") << size(r.preview);
    if (!o.tag.isEmpty())
        out << " tag=" << o.tag;
    out << " quality=" << o.quality << " encoders=" << r.encoders << " encoder_thread_max=" << r.encoderThreadMax
        << " decoder_thread_max=" << r.decoderThreadMax;
    // Every thread's share, by name ("threads=NAME@CPU,..."): where the process's CPU went.
    QStringList threads;
    for (const auto &[name, cpu] : r.threadCpu) {
        QString n = name;
        for (QChar &c : n)
            if (c.isSpace() || c == QLatin1Char(',') || c == QLatin1Char('@') || c == QLatin1Char('='))
                c = QLatin1Char('_');
        threads << n + QLatin1Char('@') + QString::number(cpu, 'f', 5);
    }
    // With no thread figures the field is left out altogether, as is an empty tag above.
    if (!threads.isEmpty())
        out << " threads=" << threads.join(QLatin1Char(','));
    out.flush();
    return line;
}

} // namespace bench
