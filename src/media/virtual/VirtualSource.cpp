// SPDX-License-Identifier: GPL-2.0-or-later
// The live source elements behind the virtual devices: a bin around a test source that produces
// whichever one of the advertised formats downstream asks for.
#include "VirtualInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

using namespace virtualdev::detail;

namespace {

struct SourcePrivate {
    std::string deviceName;
    std::string deviceKey; // the device's identifying properties, as IdentityKey() gives them
    std::string pattern;   // videotestsrc pattern; empty for the usual picture
    CapsRef advertised;
    bool failOnOpen = false;
    bool noTimestamps = false;       // the device's buffers carry no timestamps
    bool stallOnOpen = false;        // opening does not return until released
    bool noFirstBuffer = false;      // opens, then delivers nothing at all
    bool noisyPicture = false;       // the camera's stress picture instead of the webcam-like one
    // Guards `chosen`, which caps queries read from other threads while the chain is built.
    std::mutex lock;
    CapsRef chosen;
    std::atomic<int> fault{static_cast<int>(Fault::None)};
    std::atomic<unsigned> extraUsPerBuffer{0}; // a starved machine: each buffer takes this much longer
    GstElement *producer = nullptr;  // the test source inside the bin (owned by the bin)
    std::vector<GstElement *> chain;  // every element inside the bin (owned by the bin)
    GstPad *ghost = nullptr;         // owned by the element
    GstPadQueryFunction ghostQuery = nullptr; // the ghost pad's own handler, for every other query
};

} // namespace

struct TessalineVirtualSrc {
    GstBin parent;
    SourcePrivate *priv;
};

struct TessalineVirtualSrcClass {
    GstBinClass parent;
    Kind kind;
};

using TessalineVirtualCameraSrc = TessalineVirtualSrc;
using TessalineVirtualCameraSrcClass = TessalineVirtualSrcClass;
using TessalineVirtualMicSrc = TessalineVirtualSrc;
using TessalineVirtualMicSrcClass = TessalineVirtualSrcClass;

G_DEFINE_ABSTRACT_TYPE(TessalineVirtualSrc, tessaline_virtual_src, GST_TYPE_BIN)
G_DEFINE_TYPE(TessalineVirtualCameraSrc, tessaline_virtual_camera_src, tessaline_virtual_src_get_type())
G_DEFINE_TYPE(TessalineVirtualMicSrc, tessaline_virtual_mic_src, tessaline_virtual_src_get_type())

namespace {

enum { PROP_0, PROP_DEVICE_NAME, PROP_DEVICE_CAPS, PROP_FAIL_ON_OPEN, PROP_DEVICE_KEY, PROP_PATTERN, PROP_NOISY_PICTURE };

// Opens held by stallOnOpen wait here until ReleaseOpens() moves the generation on.
std::mutex g_openLock;
std::condition_variable g_openReleased;
unsigned g_openGeneration = 0;

// Holds an open as long as a stalled device's would hang; false: released, the open fails.
void WaitForRelease()
{
    std::unique_lock<std::mutex> lock(g_openLock);
    const unsigned generation = g_openGeneration;
    g_openReleased.wait_for(lock, std::chrono::seconds(120), [&] { return g_openGeneration != generation; });
}

GstPadProbeReturn StripTimestamps(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(b) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(b) = GST_CLOCK_TIME_NONE;
    GST_PAD_PROBE_INFO_DATA(info) = b;
    return GST_PAD_PROBE_OK;
}

// Sources between READY->PAUSED and PAUSED->READY, for the fault functions (guarded by StateMutex()).
std::vector<TessalineVirtualSrc *> &Running()
{
    static std::vector<TessalineVirtualSrc *> running;
    return running;
}

TessalineVirtualSrc *Self(gpointer p) { return reinterpret_cast<TessalineVirtualSrc *>(p); }

Kind KindOf(TessalineVirtualSrc *self)
{
    return reinterpret_cast<TessalineVirtualSrcClass *>(G_OBJECT_GET_CLASS(self))->kind;
}

// What the src pad offers now: the one format being produced while streaming, else all of them.
CapsRef OfferedCaps(TessalineVirtualSrc *self)
{
    std::lock_guard<std::mutex> g(self->priv->lock);
    GstCaps *c = self->priv->chosen ? self->priv->chosen.get() : self->priv->advertised.get();
    return CapsRef::Take(c ? gst_caps_ref(c) : gst_caps_new_empty());
}

gboolean SrcQuery(GstPad *pad, GstObject *parent, GstQuery *query)
{
    auto *self = Self(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        CapsRef ours = OfferedCaps(self);
        // Our order first: the application maps each structure to one media type, in this order.
        CapsRef result = CapsRef::Take(filter ? gst_caps_intersect_full(ours.get(), filter, GST_CAPS_INTERSECT_FIRST)
                              : gst_caps_ref(ours.get()));
        gst_query_set_caps_result(query, result.get());
        return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
        GstCaps *caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        CapsRef ours = OfferedCaps(self);
        gst_query_set_accept_caps_result(query, gst_caps_is_subset(caps, ours.get()));
        return TRUE;
    }
    default:
        return self->priv->ghostQuery ? self->priv->ghostQuery(pad, parent, query)
                                      : gst_pad_query_default(pad, parent, query);
    }
}

GstPadProbeReturn FaultProbe(GstPad *, GstPadProbeInfo *, gpointer data)
{
    // A starved producer: it keeps its own timestamps but falls behind the clock.
    if (const unsigned us = Self(data)->priv->extraUsPerBuffer.load())
        g_usleep(us);
    // A failed or unplugged device delivers nothing more, and no end-of-stream either.
    return Self(data)->priv->fault.load() != static_cast<int>(Fault::None) ? GST_PAD_PROBE_DROP
                                                                           : GST_PAD_PROBE_OK;
}

// A device that never delivers its first buffer never sends the segment that goes before it.
GstPadProbeReturn DropSegment(GstPad *, GstPadProbeInfo *info, gpointer)
{
    return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstElement *Make(TessalineVirtualSrc *self, const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Missing element '%s'.", factory), (nullptr));
    return e;
}

GstElement *MakeCapsFilter(GstCaps *caps)
{
    GstElement *f = gst_element_factory_make("capsfilter", nullptr);
    if (f)
        g_object_set(f, "caps", caps, nullptr);
    return f;
}

// The raw picture an encoder needs for an encoded format: same size, rate and pixel shape.
CapsRef RawFor(const GstStructure *encoded)
{
    GstStructure *raw = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    for (const char *field : {"width", "height", "framerate", "pixel-aspect-ratio"}) {
        if (const GValue *v = gst_structure_get_value(encoded, field))
            gst_structure_set_value(raw, field, v);
    }
    return CapsRef::Take(gst_caps_new_full(raw, nullptr));
}

bool ProducerHandles(GstElement *producer, GstCaps *caps)
{
    GstPad *pad = gst_element_get_static_pad(producer, "src");
    GstCaps *templ = gst_pad_get_pad_template_caps(pad);
    bool ok = gst_caps_can_intersect(templ, caps);
    gst_caps_unref(templ);
    gst_object_unref(pad);
    return ok;
}

// What the webcam-like picture draws on each frame: the moving patch and the grain.
struct PictureState {
    int stride = 0; // bytes of an I420 luma row
    int width = 0;
    int height = 0;
    guint64 frame = 0;
    guint32 random = 0x9e3779b9u;
};

// Position along a back-and-forth path of `span` steps taking `period` frames each way.
int BackAndForth(guint64 frame, int period, int span)
{
    const int phase = int(frame % guint64(2 * period));
    const int t = phase < period ? phase : 2 * period - phase;
    return span * t / period;
}

// On the luma plane of each I420 frame: a light patch that glides about the still scene, as a
// person moves in front of a webcam, and light grain, as a camera sensor gives it.
GstPadProbeReturn PaintWebcamPicture(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *state = static_cast<PictureState *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE))
        return GST_PAD_PROBE_OK;
    const int rows = std::min<int>(state->height, int(map.size / gsize(std::max(state->stride, 1))));
    const int side = std::max(state->height / 4, 8);
    const guint64 f = state->frame++;
    const int left = BackAndForth(f, 90, std::max(state->width - side, 0));
    const int top = BackAndForth(f, 330, std::max(state->height - side, 0));
    for (int y = 0; y < rows; ++y) {
        guint8 *row = map.data + gsize(y) * gsize(state->stride);
        const bool inPatchRow = y >= top && y < top + side;
        for (int x = 0; x < state->width; ++x) {
            state->random = state->random * 1664525u + 1013904223u;
            // Two small uniform steps summed: -kGrain..kGrain, most often near 0.
            constexpr int kGrain = 3;
            const int grain = int((state->random >> 24) % (kGrain + 1)) + int((state->random >> 16 & 0xff) % (kGrain + 1)) - kGrain;
            const int base = inPatchRow && x >= left && x < left + side ? 235 : row[x];
            row[x] = guint8(std::clamp(base + grain, 16, 235));
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

// A picture that codes like a webcam's: a still scene with something moving in it, under light,
// sensor-like grain. Coarse quantisers drop the grain and fine ones spend bits on it, so the
// encoder's bitrate shows from its lowest settings up.
// Built as a bin whose "src" pad gives any raw format.
GstElement *MakeWebcamPicture(TessalineVirtualSrc *self, int width, int height, int num, int den)
{
    GstElement *scene = Make(self, "videotestsrc");
    GstElement *convert = Make(self, "videoconvert");
    GstElement *sceneCaps = gst_element_factory_make("capsfilter", nullptr);
    GstElement *bin = gst_bin_new(nullptr);
    if (!scene || !convert || !sceneCaps) {
        for (GstElement *e : {scene, convert, sceneCaps, bin})
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    gst_util_set_object_arg(G_OBJECT(scene), "pattern", "smpte75");
    g_object_set(scene, "is-live", TRUE, nullptr);
    CapsRef caps = CapsRef::Take(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                     width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                     num, den > 0 ? den : 1, nullptr));
    g_object_set(sceneCaps, "caps", caps.get(), nullptr);
    gst_bin_add_many(GST_BIN(bin), scene, sceneCaps, convert, nullptr);
    const bool linked = gst_element_link_many(scene, sceneCaps, convert, nullptr);
    GstPad *grained = gst_element_get_static_pad(sceneCaps, "src");
    auto *state = new PictureState;
    state->stride = GST_ROUND_UP_4(width); // I420's luma rows
    state->width = width;
    state->height = height;
    gst_pad_add_probe(grained, GST_PAD_PROBE_TYPE_BUFFER, PaintWebcamPicture, state,
                      [](gpointer p) { delete static_cast<PictureState *>(p); });
    gst_object_unref(grained);
    GstPad *out = gst_element_get_static_pad(convert, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
    gst_object_unref(out);
    if (!linked) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Could not build the virtual camera's picture."), (nullptr));
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    return bin;
}

GstElement *MakeH264Encoder(int fps)
{
    if (GstElement *x = gst_element_factory_make("x264enc", nullptr)) {
        // A camera's encoder delivers every frame at once; the default look-ahead would hold ~1 s.
        gst_util_set_object_arg(G_OBJECT(x), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(x), "speed-preset", "ultrafast");
        g_object_set(x, "key-int-max", static_cast<guint>(std::max(fps, 1)), nullptr);
        return x;
    }
    return gst_element_factory_make("openh264enc", nullptr);
}

// JPEG frames made beforehand, for a camera whose own hardware encodes them: files named
// "<width>x<height>-<anything>.jpg" in the folder TESSALINE_VIRTUAL_CAMERA_JPEG_DIR names, read once
// per process and served in a loop at the camera's rate. Encoding 4K JPEG in software would cost
// more than the program under test does.
struct PremadeFrames {
    std::vector<GstBuffer *> frames; // owned, for the life of the process
};

const PremadeFrames *PremadeFor(int width, int height)
{
    const char *dir = g_getenv("TESSALINE_VIRTUAL_CAMERA_JPEG_DIR");
    if (!dir || !*dir)
        return nullptr;
    static std::mutex lock;
    static std::vector<std::pair<std::string, PremadeFrames *>> loaded;
    const std::string prefix = std::to_string(width) + "x" + std::to_string(height) + "-";
    std::lock_guard<std::mutex> g(lock);
    for (const auto &[key, frames] : loaded)
        if (key == prefix)
            return frames->frames.empty() ? nullptr : frames;
    auto *set = new PremadeFrames;
    loaded.emplace_back(prefix, set);
    std::vector<std::string> names;
    if (GDir *d = g_dir_open(dir, 0, nullptr)) {
        while (const char *name = g_dir_read_name(d))
            if (g_str_has_prefix(name, prefix.c_str()) && g_str_has_suffix(name, ".jpg"))
                names.emplace_back(name);
        g_dir_close(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        gchar *path = g_build_filename(dir, name.c_str(), nullptr);
        gchar *data = nullptr;
        gsize size = 0;
        if (g_file_get_contents(path, &data, &size, nullptr) && size > 0)
            set->frames.push_back(gst_buffer_new_wrapped(data, size));
        else
            g_free(data);
        g_free(path);
    }
    return set->frames.empty() ? nullptr : set;
}

// Hands the pre-made frames out one a frame interval, stamped with the running time they are
// "captured" at; a frame whose time has passed by a whole interval is skipped, as a camera that
// is not read in time drops it.
struct PremadeFeed {
    const PremadeFrames *frames = nullptr;
    GstClockTime interval = GST_SECOND / 30;
    GstClockTime next = GST_CLOCK_TIME_NONE; // running time of the next frame
    guint64 index = 0;

    static void onNeedData(GstElement *src, guint, gpointer data)
    {
        auto *feed = static_cast<PremadeFeed *>(data);
        GstClock *clock = gst_element_get_clock(src);
        const GstClockTime base = gst_element_get_base_time(src);
        GstClockTime now = clock ? gst_clock_get_time(clock) - base : 0;
        if (!GST_CLOCK_TIME_IS_VALID(feed->next))
            feed->next = now;
        while (now > feed->next + feed->interval) {
            feed->next += feed->interval;
            ++feed->index;
        }
        if (clock && now < feed->next) {
            GstClockID id = gst_clock_new_single_shot_id(clock, base + feed->next);
            gst_clock_id_wait(id, nullptr);
            gst_clock_id_unref(id);
        }
        if (clock)
            gst_object_unref(clock);
        const std::vector<GstBuffer *> &all = feed->frames->frames;
        GstBuffer *b = gst_buffer_copy(all[feed->index % all.size()]);
        GST_BUFFER_PTS(b) = feed->next;
        GST_BUFFER_DURATION(b) = feed->interval;
        feed->next += feed->interval;
        ++feed->index;
        GstFlowReturn ret = GST_FLOW_OK;
        g_signal_emit_by_name(src, "push-buffer", b, &ret);
        gst_buffer_unref(b);
    }
};

GstElement *MakePremadeJpegSource(TessalineVirtualSrc *self, const PremadeFrames *frames, GstCaps *caps,
                                  int num, int den)
{
    GstElement *src = Make(self, "appsrc");
    if (!src)
        return nullptr;
    auto *feed = new PremadeFeed;
    feed->frames = frames;
    feed->interval = gst_util_uint64_scale_int(GST_SECOND, den > 0 ? den : 1, num > 0 ? num : 30);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-buffers", guint64(2),
                 "block", FALSE, nullptr);
    g_signal_connect_data(src, "need-data", G_CALLBACK(&PremadeFeed::onNeedData), feed,
                          [](gpointer p, GClosure *) { delete static_cast<PremadeFeed *>(p); }, GConnectFlags(0));
    return src;
}

CapsRef ChooseCaps(TessalineVirtualSrc *self)
{
    CapsRef ours = OfferedCaps(self);
    // Downstream (a caps filter behind us) decides; with nothing there the first format wins.
    CapsRef peer = CapsRef::Take(gst_pad_peer_query_caps(self->priv->ghost, ours.get()));
    CapsRef both = CapsRef::Take(gst_caps_intersect_full(ours.get(), peer.get(), GST_CAPS_INTERSECT_FIRST));
    if (gst_caps_is_empty(both.get()))
        return {};
    return CapsRef::Take(gst_caps_fixate(gst_caps_copy_nth(both.get(), 0)));
}

void Teardown(TessalineVirtualSrc *self)
{
    SourcePrivate *p = self->priv;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        auto &r = Running();
        r.erase(std::remove(r.begin(), r.end(), self), r.end());
    }
    gst_ghost_pad_set_target(GST_GHOST_PAD(p->ghost), nullptr);
    for (GstElement *e : p->chain) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(self), e);
    }
    p->chain.clear();
    p->producer = nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    p->chosen.reset();
}

bool BuildChain(TessalineVirtualSrc *self)
{
    SourcePrivate *p = self->priv;
    const Kind kind = KindOf(self);
    CapsRef chosen = ChooseCaps(self);
    if (!chosen) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("Device \"%s\" offers none of the requested formats.", p->deviceName.c_str()),
                          (nullptr));
        return false;
    }
    const GstStructure *s = gst_caps_get_structure(chosen.get(), 0);
    const std::string media = gst_structure_get_name(s);

    std::vector<GstElement *> chain;
    auto add = [&](GstElement *e) {
        if (e)
            chain.push_back(e);
        return e != nullptr;
    };
    auto fail = [&]() {
        for (GstElement *e : chain)
            gst_object_unref(gst_object_ref_sink(e));
        return false;
    };

    if (kind == Kind::Camera) {
        int width = 640, height = 480, num = 30, den = 1;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_structure_get_fraction(s, "framerate", &num, &den);
        GstElement *src = nullptr;
        const PremadeFrames *premade = media == "image/jpeg" && p->pattern.empty() ? PremadeFor(width, height) : nullptr;
        if (premade) {
            src = MakePremadeJpegSource(self, premade, chosen.get(), num, den);
            if (!add(src))
                return fail();
        } else if (!p->pattern.empty()) {
            // A test's own picture, to tell one device's recording from another's.
            src = Make(self, "videotestsrc");
            if (src) {
                gst_util_set_object_arg(G_OBJECT(src), "pattern", p->pattern.c_str());
                g_object_set(src, "is-live", TRUE, "horizontal-speed", std::max(width / 160, 2), nullptr);
            }
        } else if (p->noisyPicture) {
            // For stress: bars with a patch of noise that scroll across the picture in about five
            // seconds; even the coarsest quantiser needs over a megabit for it.
            src = Make(self, "videotestsrc");
            if (src) {
                gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte");
                g_object_set(src, "is-live", TRUE, "horizontal-speed", std::max(width / 160, 2), nullptr);
            }
        } else {
            src = MakeWebcamPicture(self, width, height, num, den);
        }
        if (premade) {
            // Served as they are.
        } else if (!add(src)) {
            return fail();
        } else if (media == "video/x-raw") {
            if (!ProducerHandles(src, chosen.get()) && !add(Make(self, "videoconvert")))
                return fail();
        } else if (media == "image/jpeg" || media == "video/x-h264") {
            CapsRef raw = RawFor(s);
            if (!add(MakeCapsFilter(raw.get())))
                return fail();
            if (media == "image/jpeg") {
                if (!add(Make(self, "jpegenc")))
                    return fail();
            } else {
                GstElement *enc = MakeH264Encoder(den > 0 ? num / den : 30);
                if (!enc) {
                    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("No H.264 encoder is installed."),
                                      (nullptr));
                    return fail();
                }
                add(enc);
                if (GstElement *parse = gst_element_factory_make("h264parse", nullptr))
                    add(parse);
            }
        } else {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("The virtual camera cannot produce %s.", media.c_str()), (nullptr));
            return fail();
        }
    } else {
        if (media != "audio/x-raw") {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("The virtual microphone cannot produce %s.", media.c_str()), (nullptr));
            return fail();
        }
        GstElement *src = Make(self, "audiotestsrc");
        if (!add(src))
            return fail();
        int rate = 48000;
        gst_structure_get_int(s, "rate", &rate);
        // 20 ms per buffer, about what a sound server hands out.
        g_object_set(src, "is-live", TRUE, "freq", 440.0, "volume", 0.3, "samplesperbuffer",
                     std::max(rate / 50, 1), nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "wave", "sine");
        if (!ProducerHandles(src, chosen.get()) && !add(Make(self, "audioconvert")))
            return fail();
    }
    if (!add(MakeCapsFilter(chosen.get())))
        return fail();

    for (GstElement *e : chain)
        gst_bin_add(GST_BIN(self), e);
    p->chain = chain;
    p->producer = chain.front();
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i])) {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("Could not link %s to %s.", GST_ELEMENT_NAME(chain[i - 1]),
                               GST_ELEMENT_NAME(chain[i])),
                              (nullptr));
            Teardown(self);
            return false;
        }
    }
    GstPad *out = gst_element_get_static_pad(chain.back(), "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(p->ghost), out);
    if (p->noTimestamps)
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, StripTimestamps, nullptr, nullptr);
    gst_object_unref(out);
    GstPad *produced = gst_element_get_static_pad(p->producer, "src");
    gst_pad_add_probe(produced,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      FaultProbe, self, nullptr);
    if (p->noFirstBuffer)
        gst_pad_add_probe(produced, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, DropSegment, nullptr, nullptr);
    gst_object_unref(produced);

    p->fault = static_cast<int>(p->noFirstBuffer ? Fault::Stop : Fault::None);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->chosen = std::move(chosen);
    }
    std::lock_guard<std::mutex> g(StateMutex());
    Running().push_back(self);
    return true;
}

} // namespace

static GstStateChangeReturn tessaline_virtual_src_change_state(GstElement *element, GstStateChange transition)
{
    auto *self = Self(element);
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        // Like a real camera that was unplugged: an element made before the device went away
        // cannot open it any more.
        if (!self->priv->deviceName.empty()) {
            const Kind kind = G_TYPE_CHECK_INSTANCE_TYPE(element, CameraSourceType()) ? Kind::Camera : Kind::Microphone;
            bool present = false;
            {
                std::lock_guard<std::mutex> g(StateMutex());
                present = Present(kind, self->priv->deviceName, self->priv->deviceKey);
                for (const virtualdev::DeviceSpec &d : Devices(kind)) {
                    if (d.name != self->priv->deviceName || IdentityKey(d) != self->priv->deviceKey)
                        continue;
                    self->priv->noTimestamps = d.noTimestamps;
                    self->priv->stallOnOpen = d.stallOnOpen;
                    self->priv->noFirstBuffer = d.noFirstBuffer;
                }
            }
            if (!present) {
                GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                                  ("Could not open device \"%s\" for reading.", self->priv->deviceName.c_str()),
                                  ("the device is no longer connected"));
                return GST_STATE_CHANGE_FAILURE;
            }
        }
        if (self->priv->failOnOpen) {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("Could not open device \"%s\" for reading.", self->priv->deviceName.c_str()),
                              ("the device refused to open"));
            return GST_STATE_CHANGE_FAILURE;
        }
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        if (self->priv->stallOnOpen) {
            WaitForRelease();
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("Could not open device \"%s\" for reading.", self->priv->deviceName.c_str()),
                              ("the device did not answer"));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (!BuildChain(self))
            return GST_STATE_CHANGE_FAILURE;
        break;
    default:
        break;
    }
    GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tessaline_virtual_src_parent_class)->change_state(element, transition);
    if ((transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_FAILURE) ||
        transition == GST_STATE_CHANGE_PAUSED_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        Teardown(self);
    return ret;
}

static gboolean tessaline_virtual_src_query(GstElement *element, GstQuery *query)
{
    // A bin answers latency from its sinks, and this one has none: answer as its source pad does,
    // like any single-element camera source.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY)
        return gst_pad_query(Self(element)->priv->ghost, query);
    return GST_ELEMENT_CLASS(tessaline_virtual_src_parent_class)->query(element, query);
}

static void tessaline_virtual_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    SourcePrivate *p = Self(object)->priv;
    switch (id) {
    case PROP_DEVICE_NAME: {
        const char *name = g_value_get_string(value);
        p->deviceName = name ? name : "";
        break;
    }
    case PROP_DEVICE_CAPS: {
        auto *caps = static_cast<GstCaps *>(g_value_get_boxed(value));
        std::lock_guard<std::mutex> g(p->lock);
        p->advertised = CapsRef::Take(caps ? gst_caps_ref(caps) : gst_caps_new_empty());
        break;
    }
    case PROP_FAIL_ON_OPEN:
        p->failOnOpen = g_value_get_boolean(value);
        break;
    case PROP_DEVICE_KEY: {
        const char *key = g_value_get_string(value);
        p->deviceKey = key ? key : "";
        break;
    }
    case PROP_PATTERN: {
        const char *pattern = g_value_get_string(value);
        p->pattern = pattern ? pattern : "";
        break;
    }
    case PROP_NOISY_PICTURE:
        p->noisyPicture = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tessaline_virtual_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    SourcePrivate *p = Self(object)->priv;
    switch (id) {
    case PROP_DEVICE_NAME:
        g_value_set_string(value, p->deviceName.c_str());
        break;
    case PROP_DEVICE_CAPS: {
        std::lock_guard<std::mutex> g(p->lock);
        g_value_set_boxed(value, p->advertised.get());
        break;
    }
    case PROP_FAIL_ON_OPEN:
        g_value_set_boolean(value, p->failOnOpen);
        break;
    case PROP_DEVICE_KEY:
        g_value_set_string(value, p->deviceKey.c_str());
        break;
    case PROP_PATTERN:
        g_value_set_string(value, p->pattern.c_str());
        break;
    case PROP_NOISY_PICTURE:
        g_value_set_boolean(value, p->noisyPicture);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tessaline_virtual_src_constructed(GObject *object)
{
    G_OBJECT_CLASS(tessaline_virtual_src_parent_class)->constructed(object);
    auto *self = Self(object);
    SourcePrivate *p = self->priv;
    // The class is only the final one here, not in the instance init: the template is the subclass's.
    const Kind kind = KindOf(self);
    const virtualdev::DeviceSpec spec =
        kind == Kind::Camera ? virtualdev::DefaultCamera() : virtualdev::DefaultMicrophone();
    if (p->deviceName.empty())
        p->deviceName = spec.name;
    if (!p->advertised)
        p->advertised = SpecCaps(spec);
    GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
    p->ghost = gst_ghost_pad_new_no_target_from_template("src", templ);
    p->ghostQuery = GST_PAD_QUERYFUNC(p->ghost);
    gst_pad_set_query_function(p->ghost, SrcQuery);
    gst_element_add_pad(GST_ELEMENT(self), p->ghost);
}

static void tessaline_virtual_src_finalize(GObject *object)
{
    auto *self = Self(object);
    {
        std::lock_guard<std::mutex> g(StateMutex());
        auto &r = Running();
        r.erase(std::remove(r.begin(), r.end(), self), r.end());
    }
    delete self->priv;
    self->priv = nullptr;
    G_OBJECT_CLASS(tessaline_virtual_src_parent_class)->finalize(object);
}

static void tessaline_virtual_src_init(TessalineVirtualSrc *self)
{
    self->priv = new SourcePrivate();
    self->priv->noisyPicture = g_strcmp0(g_getenv("TESSALINE_VIRTUAL_CAMERA_PICTURE"), "noisy") == 0;
    // A source before its children exist too (the bin sets the flag only when a source child is added).
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

static void tessaline_virtual_src_class_init(TessalineVirtualSrcClass *klass)
{
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    oc->set_property = tessaline_virtual_src_set_property;
    oc->get_property = tessaline_virtual_src_get_property;
    oc->constructed = tessaline_virtual_src_constructed;
    oc->finalize = tessaline_virtual_src_finalize;
    GST_ELEMENT_CLASS(klass)->change_state = tessaline_virtual_src_change_state;
    GST_ELEMENT_CLASS(klass)->query = tessaline_virtual_src_query;

    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        oc, PROP_DEVICE_NAME,
        g_param_spec_string("device-name", "Device name", "Display name of the virtual device", nullptr, flags));
    g_object_class_install_property(
        oc, PROP_DEVICE_CAPS,
        g_param_spec_boxed("device-caps", "Device caps", "The formats offered, in order", GST_TYPE_CAPS, flags));
    g_object_class_install_property(
        oc, PROP_FAIL_ON_OPEN,
        g_param_spec_boolean("fail-on-open", "Fail on open", "Refuse to open, as a busy device does", FALSE, flags));
    g_object_class_install_property(
        oc, PROP_DEVICE_KEY,
        g_param_spec_string("device-key", "Device key", "What tells the device apart from others of its name",
                            nullptr, flags));
    g_object_class_install_property(
        oc, PROP_PATTERN,
        g_param_spec_string("pattern", "Pattern", "The test picture's pattern (empty: the usual one)", nullptr,
                            flags));
    g_object_class_install_property(
        oc, PROP_NOISY_PICTURE,
        g_param_spec_boolean("noisy-picture", "Noisy picture",
                             "Camera: bars with a noise patch that even the coarsest quantiser codes at over a "
                             "megabit, instead of the webcam-like picture (default from "
                             "TESSALINE_VIRTUAL_CAMERA_PICTURE=noisy)",
                             FALSE, flags));
}

static GstStaticPadTemplate kCameraSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw; image/jpeg; video/x-h264"));
static GstStaticPadTemplate kMicSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

static void tessaline_virtual_camera_src_init(TessalineVirtualSrc *) {}

static void tessaline_virtual_camera_src_class_init(TessalineVirtualSrcClass *klass)
{
    klass->kind = Kind::Camera;
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(ec, &kCameraSrcTemplate);
    gst_element_class_set_static_metadata(ec, "Tessaline virtual camera", "Source/Video",
                                          "A moving test picture in the formats of a webcam", "Tessaline");
}

static void tessaline_virtual_mic_src_init(TessalineVirtualSrc *) {}

static void tessaline_virtual_mic_src_class_init(TessalineVirtualSrcClass *klass)
{
    klass->kind = Kind::Microphone;
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(ec, &kMicSrcTemplate);
    gst_element_class_set_static_metadata(ec, "Tessaline virtual microphone", "Source/Audio",
                                          "A steady tone in the formats of a microphone", "Tessaline");
}

namespace virtualdev::detail {

GType CameraSourceType() { return tessaline_virtual_camera_src_get_type(); }
GType MicrophoneSourceType() { return tessaline_virtual_mic_src_get_type(); }

int ApplyFault(const std::string &name, Fault fault)
{
    std::vector<ObjRef<TessalineVirtualSrc>> hits;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        for (TessalineVirtualSrc *s : Running()) {
            if (s->priv->deviceName == name)
                hits.push_back(ObjRef<TessalineVirtualSrc>::Ref(s));
        }
    }
    // Outside the lock: the application may handle the error synchronously on this thread.
    for (auto &s : hits) {
        const int before = s->priv->fault.exchange(static_cast<int>(fault));
        if (before == static_cast<int>(fault))
            continue;
        if (fault == Fault::Fail)
            GST_ELEMENT_ERROR(s.get(), RESOURCE, READ, ("Could not read from device \"%s\".", name.c_str()),
                              ("the device stopped delivering data"));
        else if (fault == Fault::Unplug)
            GST_ELEMENT_ERROR(s.get(), RESOURCE, NOT_FOUND, ("Could not read from device \"%s\".", name.c_str()),
                              ("the device was removed"));
        else if (fault == Fault::End)
            // Past the fault probe, which keeps every buffer back from now on.
            gst_pad_push_event(s->priv->ghost, gst_event_new_eos());
    }
    return static_cast<int>(hits.size());
}

int ApplyThrottle(const std::string &name, unsigned extraUsPerBuffer)
{
    std::lock_guard<std::mutex> g(StateMutex());
    int n = 0;
    for (TessalineVirtualSrc *s : Running()) {
        if (s->priv->deviceName == name) {
            s->priv->extraUsPerBuffer = extraUsPerBuffer;
            ++n;
        }
    }
    return n;
}

void ReleaseOpens()
{
    {
        std::lock_guard<std::mutex> lock(g_openLock);
        ++g_openGeneration;
    }
    g_openReleased.notify_all();
}

int CountRunning(const std::string &name)
{
    std::lock_guard<std::mutex> g(StateMutex());
    return static_cast<int>(std::count_if(Running().begin(), Running().end(),
                                          [&](TessalineVirtualSrc *s) { return s->priv->deviceName == name; }));
}

} // namespace virtualdev::detail
