// SPDX-License-Identifier: GPL-2.0-or-later
// A camera and a microphone on a sound server that show a flash and play a beep at the same
// instant, once a second, for measuring sound against picture in a recording made through the
// window (tests/helpers/av-through-window). One pipeline on the system's monotonic clock (the clock
// PipeWire's own timers run on) makes both: black pictures with a white one at each whole second
// of running time, provided as a camera node (pipewiresink), and silence with a 100 ms beep at
// 1 kHz starting at sample k × rate, played through the server's PulseAudio side as the stream
// node flash_feed (into SINK, or with "-" into none: the caller links it to the microphone's
// input). Both sinks render on that clock, so flash k and the first sample of beep k leave the
// process at the same moment, each then after its own path's latency.
//
// It prints "origin T" on stderr: the monotonic time in ns at which flash 0 and beep 0 leave it
// (the pipeline's base time plus its latency); flash k and beep k are due k seconds later.
//
// With --listen it is the other end instead: it records the microphone and the camera of those
// names as the device monitor offers them (the microphone through the server's PulseAudio side,
// pulsesrc, or PipeWire's own, pipewiresrc; the camera with pipewiresrc, stamped on arrival), and
// prints the monotonic time of each beep (from the source's own timestamps, or on arrival less its
// length where it has none) and of each flash's arrival: against the origin, the fixture's own
// latency on each path, as a recorder that keeps the sources' times sees it.
//
//   flash_beep --camera NAME --sink SINK|- [--seconds N] [--buffer-ms MS]
//   flash_beep --listen MICROPHONE --camera NAME [--with pulsesrc|pipewiresrc] [--seconds N]
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFps = 30;
constexpr int kBeepLevel = 32000;
// A beep is heard from the first sample past a quarter of the full scale: the server may mix it
// down by half on its way (a mono stream spread over two channels and taken back to one).
constexpr int kHeardLevel = 8192;

struct Options {
    std::string camera = "Flash_Camera";
    std::string sink;
    std::string listen;
    std::string listenWith = "pulsesrc";
    int seconds = 30;
    int bufferMs = 20;
};

GstPadProbeReturn Flash(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b || !GST_BUFFER_PTS_IS_VALID(b))
        return GST_PAD_PROBE_OK;
    const guint64 frame = gst_util_uint64_scale_round(GST_BUFFER_PTS(b), kFps, GST_SECOND);
    if (frame == 0 || frame % kFps != 0)
        return GST_PAD_PROBE_OK;
    b = gst_buffer_make_writable(b);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_WRITE)) {
        // YUY2: white luma, neutral colour.
        for (gsize i = 0; i + 1 < map.size; i += 2) {
            map.data[i] = 235;
            map.data[i + 1] = 128;
        }
        gst_buffer_unmap(b, &map);
    }
    GST_PAD_PROBE_INFO_DATA(info) = b;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Beep(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b || !GST_BUFFER_PTS_IS_VALID(b))
        return GST_PAD_PROBE_OK;
    // The sample number from the buffer's time: audiotestsrc stamps sample counts exactly.
    const guint64 first = gst_util_uint64_scale_round(GST_BUFFER_PTS(b), kRate, GST_SECOND);
    b = gst_buffer_make_writable(b);
    // Silence comes marked as a gap, which a sink plays as silence whatever it holds.
    GST_BUFFER_FLAG_UNSET(b, GST_BUFFER_FLAG_GAP);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_WRITE)) {
        auto *s = reinterpret_cast<gint16 *>(map.data);
        const gsize n = map.size / 2;
        for (gsize i = 0; i < n; ++i) {
            const guint64 at = first + i;
            const guint64 k = at / kRate, into = at % kRate;
            s[i] = k > 0 && into < kRate / 10
                       ? gint16(std::lround(kBeepLevel * std::sin(2 * M_PI * 1000.0 * double(into) / kRate)))
                       : 0;
        }
        gst_buffer_unmap(b, &map);
    }
    GST_PAD_PROBE_INFO_DATA(info) = b;
    return GST_PAD_PROBE_OK;
}

// What comes back through the server, on the fixture's clock.
struct Check {
    std::mutex m;
    GstSegment audioSegment, videoSegment;
    int quiet = 0;
    bool wasWhite = false;
};
Check g_check;

GstPadProbeReturn Heard(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    std::lock_guard<std::mutex> lock(g_check.m);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
            const GstSegment *seg = nullptr;
            gst_event_parse_segment(ev, &seg);
            gst_segment_copy_into(seg, &g_check.audioSegment);
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    GstElement *pipeline = static_cast<GstElement *>(data);
    GstClockTime rt = GST_CLOCK_TIME_NONE;
    if (GST_BUFFER_PTS_IS_VALID(b)) {
        rt = gst_segment_to_running_time(&g_check.audioSegment, GST_FORMAT_TIME, GST_BUFFER_PTS(b))
             + gst_element_get_base_time(pipeline);
    } else if (GstClock *clock = gst_element_get_clock(pipeline)) {
        // No time of its own (PipeWire's source): its arrival less its length, as a recorder stamps it.
        rt = gst_clock_get_time(clock) - gst_util_uint64_scale_int(map.size / 2, GST_SECOND, kRate);
        gst_object_unref(clock);
    }
    const auto *s = reinterpret_cast<const gint16 *>(map.data);
    for (gsize i = 0; i < map.size / 2; ++i) {
        if (std::abs(int(s[i])) >= kHeardLevel) {
            if (g_check.quiet >= kRate / 5) {
                std::printf("beep %llu\n", (unsigned long long)(rt + gst_util_uint64_scale_int(i, GST_SECOND, kRate)));
            }
            g_check.quiet = 0;
        } else {
            ++g_check.quiet;
        }
    }
    gst_buffer_unmap(b, &map);
    std::fflush(stdout);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Seen(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *pipeline = static_cast<GstElement *>(data);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    // On arrival, as a recorder stamps a camera whose pictures carry no time.
    GstClock *clock = gst_element_get_clock(pipeline);
    const GstClockTime now = clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock)
        gst_object_unref(clock);
    const bool white = map.size > 0 && map.data[map.size / 2 & ~gsize(1)] > 128;
    gst_buffer_unmap(b, &map);
    std::lock_guard<std::mutex> lock(g_check.m);
    if (white && !g_check.wasWhite && GST_CLOCK_TIME_IS_VALID(now)) {
        std::printf("flash %llu\n", (unsigned long long)now);
        std::fflush(stdout);
    }
    g_check.wasWhite = white;
    return GST_PAD_PROBE_OK;
}

GstElement *Make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e) {
        std::fprintf(stderr, "flash_beep: missing element %s\n", factory);
        std::exit(2);
    }
    return e;
}

void Caps(GstElement *capsfilter, const char *text)
{
    GstCaps *caps = gst_caps_from_string(text);
    g_object_set(capsfilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--camera")
            o.camera = v;
        else if (k == "--sink")
            o.sink = v;
        else if (k == "--seconds")
            o.seconds = std::atoi(v.c_str());
        else if (k == "--buffer-ms")
            o.bufferMs = std::atoi(v.c_str());
        else if (k == "--listen")
            o.listen = v;
        else if (k == "--with")
            o.listenWith = v;
        else {
            std::fprintf(stderr, "flash_beep: unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    if ((o.sink.empty() && o.listen.empty()) || o.seconds <= 0 || o.bufferMs <= 0) {
        std::fprintf(stderr, "usage: flash_beep --camera NAME --sink SINK [--seconds N] [--buffer-ms MS]\n"
                             "       flash_beep --listen MICROPHONE --camera NAME [--with pulsesrc|pipewiresrc] [--seconds N]\n");
        std::exit(2);
    }
    return o;
}

// The element a device of that display name makes, by the provider whose element is `factory`
// (as the program's device list makes it), or null.
GstElement *DeviceElement(const char *cls, const std::string &name, const char *factory)
{
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, cls, nullptr);
    GstElement *found = nullptr;
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        gst_device_monitor_start(monitor);
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *l = devices; l && !found; l = l->next) {
            gchar *display = gst_device_get_display_name(GST_DEVICE(l->data));
            if (name == display) {
                GstElement *e = gst_device_create_element(GST_DEVICE(l->data), nullptr);
                if (e && std::strcmp(GST_OBJECT_NAME(gst_element_get_factory(e)), factory) == 0)
                    found = e;
                else if (e)
                    gst_object_unref(gst_object_ref_sink(e));
            }
            g_free(display);
        }
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
        if (!found)
            g_usleep(100000);
    }
    gst_object_unref(monitor);
    if (!found) {
        std::fprintf(stderr, "flash_beep: no %s \"%s\" through %s\n", cls, name.c_str(), factory);
        std::fflush(nullptr);
        // Not exit(): the providers' threads still run.
        _exit(1);
    }
    return found;
}

// The fixture's own latency, from its other end (see the top).
void BuildListener(GstElement *pipeline, const Options &o)
{
    gst_segment_init(&g_check.audioSegment, GST_FORMAT_TIME);
    GstElement *msrc = DeviceElement("Audio/Source", o.listen, o.listenWith.c_str());
    GstElement *mconv = Make("audioconvert"), *mcaps = Make("capsfilter"), *msink = Make("fakesink");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(msrc), "provide-clock"))
        g_object_set(msrc, "provide-clock", FALSE, nullptr);
    Caps(mcaps, "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
    g_object_set(msink, "sync", FALSE, nullptr);
    GstElement *csrc = DeviceElement("Video/Source", o.camera, "pipewiresrc"), *ccaps = Make("capsfilter"),
               *csink = Make("fakesink");
    g_object_set(csrc, "always-copy", TRUE, nullptr);
    Caps(ccaps, "video/x-raw,format=YUY2,width=640,height=480");
    g_object_set(csink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), msrc, mconv, mcaps, msink, csrc, ccaps, csink, nullptr);
    gst_element_link_many(msrc, mconv, mcaps, msink, nullptr);
    gst_element_link_many(csrc, ccaps, csink, nullptr);
    GstPad *pad = gst_element_get_static_pad(mcaps, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), Heard,
                      pipeline, nullptr);
    gst_object_unref(pad);
    pad = gst_element_get_static_pad(csink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Seen, pipeline, nullptr);
    gst_object_unref(pad);
}

void BuildProducer(GstElement *pipeline, const Options &o)
{
    GstElement *vsrc = Make("videotestsrc"), *vcaps = Make("capsfilter"), *vsink = Make("pipewiresink");
    g_object_set(vsrc, "is-live", TRUE, "pattern", 2 /* black */, nullptr);
    Caps(vcaps, "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
    const std::string props = "props,media.class=Video/Source,node.name=flash_cam,node.description=" + o.camera;
    GstStructure *st = gst_structure_from_string(props.c_str(), nullptr);
    g_object_set(vsink, "mode", 2 /* provide */, "stream-properties", st, "sync", TRUE, nullptr);
    gst_structure_free(st);

    GstElement *asrc = Make("audiotestsrc"), *acaps = Make("capsfilter");
    g_object_set(asrc, "is-live", TRUE, "wave", 4 /* silence */, "samplesperbuffer", kRate / 200, nullptr);
    Caps(acaps, "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
    GstElement *asink = Make("pulsesink");
    // A short buffer, and the sink follows the pipeline's clock closely instead of its own. Its
    // stream is the node flash_feed, which is linked to the microphone's input.
    g_object_set(asink, "buffer-time", gint64(o.bufferMs) * 1000, "latency-time", gint64(o.bufferMs) * 250,
                 "provide-clock", FALSE, "drift-tolerance", gint64(2000), "sync", TRUE, nullptr);
    if (o.sink != "-")
        g_object_set(asink, "device", o.sink.c_str(), nullptr);
    GstStructure *feed = gst_structure_from_string("props,node.name=flash_feed", nullptr);
    g_object_set(asink, "stream-properties", feed, nullptr);
    gst_structure_free(feed);
    gst_bin_add(GST_BIN(pipeline), asink);

    gst_bin_add_many(GST_BIN(pipeline), vsrc, vcaps, vsink, asrc, acaps, nullptr);
    if (!gst_element_link_many(vsrc, vcaps, vsink, nullptr) || !gst_element_link_many(asrc, acaps, asink, nullptr)) {
        std::fprintf(stderr, "flash_beep: could not link\n");
        std::exit(1);
    }
    GstPad *pad = gst_element_get_static_pad(vcaps, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Flash, nullptr, nullptr);
    gst_object_unref(pad);
    pad = gst_element_get_static_pad(acaps, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Beep, nullptr, nullptr);
    gst_object_unref(pad);
}

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    const Options o = Parse(argc, argv);
    GstElement *pipeline = gst_pipeline_new(nullptr);
    // The system clock is monotonic, as PipeWire's: the same time in every process.
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    if (o.listen.empty())
        BuildProducer(pipeline, o);
    else
        BuildListener(pipeline, o);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    const gint64 end = g_get_monotonic_time() + gint64(o.seconds) * G_USEC_PER_SEC;
    int rc = 0;
    bool told = false;
    for (;;) {
        const gint64 left = end - g_get_monotonic_time();
        if (left <= 0)
            break;
        GstMessage *msg = gst_bus_timed_pop_filtered(bus, GstClockTime(left) * GST_USECOND,
                                                     GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS |
                                                                    GST_MESSAGE_STATE_CHANGED));
        if (!msg)
            break;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STATE_CHANGED) {
            GstState now = GST_STATE_NULL;
            gst_message_parse_state_changed(msg, nullptr, &now, nullptr);
            if (!told && o.listen.empty() && GST_MESSAGE_SRC(msg) == GST_OBJECT(pipeline) && now == GST_STATE_PLAYING) {
                GstQuery *q = gst_query_new_latency();
                GstClockTime latency = 0;
                if (gst_element_query(pipeline, q))
                    gst_query_parse_latency(q, nullptr, &latency, nullptr);
                gst_query_unref(q);
                std::fprintf(stderr, "origin %llu latency %llu\n",
                            (unsigned long long)(gst_element_get_base_time(pipeline) + latency),
                            (unsigned long long)latency);
                told = true;
            }
            gst_message_unref(msg);
            continue;
        }
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError *e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            std::fprintf(stderr, "flash_beep: %s\n", e ? e->message : "error");
            g_clear_error(&e);
            rc = 1;
        }
        gst_message_unref(msg);
        break;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    gst_object_unref(clock);
    return rc;
}
