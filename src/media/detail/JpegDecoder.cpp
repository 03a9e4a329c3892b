// SPDX-License-Identifier: GPL-2.0-or-later
// A bin of several jpegdec instances that decode whole frames in turn. JPEG frames stand on their
// own, so each goes to the next decoder with its own thread; a decoded picture leaves as soon as
// it and every frame before it are done, so the order and the timestamps are the camera's.
//
//   sink ─ chain ─> queue of decoder k ─ thread k: feed pad ! jpegdec ! collect pad ─┐
//                                                                                   └─> src, in order
//
// Events that keep their place in the stream wait until every frame before them has left; the
// decoders get the stream's start, caps and segment as sticky events before their next frame.

#include "media/detail/JpegDecoder.h"

#include <gst/video/video.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(tessaline_jpegdec_debug);
#define GST_CAT_DEFAULT tessaline_jpegdec_debug

struct JpegDec;

namespace {

// What one decoder thread is given: a 2560 x 1440 camera at 30 frames a second, which jpegdec
// decodes in well under half a core.
constexpr gint64 kPixelsPerSecondPerDecoder = gint64(2560) * 1440 * 30;
constexpr int kMaxDecoders = 4;
// Frames handed to the decoders and not yet out, per decoder: the one it decodes and the next.
// Beyond that the streaming thread waits, and the leaky queue in front of it drops (counted).
constexpr size_t kInFlightPerDecoder = 2;

struct Job {
    GstBuffer *in = nullptr;  // owned until given to a decoder
    GstBuffer *out = nullptr; // the decoded picture (owned); none: the decoder dropped the frame
    GstCaps *caps = nullptr;  // the decoder's output caps for it (owned)
    bool done = false;
};

void releaseJob(Job *job)
{
    if (job->in)
        gst_buffer_unref(job->in);
    if (job->out)
        gst_buffer_unref(job->out);
    if (job->caps)
        gst_caps_unref(job->caps);
    delete job;
}

struct Decoder {
    JpegDec *owner = nullptr;
    GstElement *dec = nullptr; // child of the bin
    GstPad *feed = nullptr;    // ours, linked to the decoder's sink (owned)
    GstPad *collect = nullptr; // ours, linked from the decoder's src (owned)
    std::thread thread;
    std::deque<Job *> queue; // guarded by the owner's lock
    Job *current = nullptr;  // the frame being decoded (guarded by the owner's lock)
    GstCaps *caps = nullptr; // the decoder's output caps (guarded by the owner's lock)
};

struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Decoder *> decoders;
    std::deque<Job *> order; // every frame not yet out, in the order they came
    bool flushing = false;
    bool quit = false;
    GstFlowReturn flow = GST_FLOW_OK; // the first failure downstream or in a decoder
    guint64 next = 0;                 // frames given out so far, for the turn
    std::mutex pushLock;              // one thread at a time hands pictures on, in order
    GstCaps *sentCaps = nullptr;      // what the src pad carries (guarded by pushLock)
    GstEvent *streamStart = nullptr;  // for decoders made later
    GstEvent *segment = nullptr;      // until the first caps have gone downstream (guarded by pushLock)
};

} // namespace

struct JpegDec {
    GstBin parent;
    GstPad *sink;
    GstPad *src;
    State *st;
    std::atomic<int> asked; // decoders to use; 0: as many as the frame size and rate need
};
struct JpegDecClass {
    GstBinClass parentClass;
};

GType tessaline_jpegdec_get_type();
using TessalineJpegDec = JpegDec;
using TessalineJpegDecClass = JpegDecClass;
G_DEFINE_TYPE(TessalineJpegDec, tessaline_jpegdec, GST_TYPE_BIN)

namespace {

JpegDec *self_of(GstObject *parent) { return reinterpret_cast<JpegDec *>(parent); }

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("image/jpeg"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate feedTemplate = GST_STATIC_PAD_TEMPLATE("feed", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("image/jpeg"));
GstStaticPadTemplate collectTemplate = GST_STATIC_PAD_TEMPLATE("collect", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                               GST_STATIC_CAPS("video/x-raw"));

// Hands on every picture whose frame and all before it are done.
void pushReady(JpegDec *self)
{
    State &st = *self->st;
    std::lock_guard<std::mutex> pushing(st.pushLock);
    for (;;) {
        Job *job = nullptr;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            if (st.order.empty() || !st.order.front()->done)
                return;
            job = st.order.front();
            st.order.pop_front();
        }
        st.wake.notify_all();
        GstFlowReturn r = GST_FLOW_OK;
        if (job->out && job->caps && (!st.sentCaps || !gst_caps_is_equal(job->caps, st.sentCaps))) {
            gst_caps_replace(&st.sentCaps, job->caps);
            gst_pad_push_event(self->src, gst_event_new_caps(job->caps));
            if (st.segment) {
                gst_pad_push_event(self->src, st.segment);
                st.segment = nullptr;
            }
        }
        if (job->out) {
            GstBuffer *out = job->out;
            job->out = nullptr;
            r = gst_pad_push(self->src, out);
        }
        releaseJob(job);
        if (r != GST_FLOW_OK) {
            std::lock_guard<std::mutex> guard(st.lock);
            if (st.flow == GST_FLOW_OK)
                st.flow = r;
        }
    }
}

void decoderLoop(Decoder *d, int number)
{
#ifdef __linux__
    const std::string name = "jpegdec:" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.c_str());
#else
    (void)number;
#endif
    JpegDec *self = d->owner;
    State &st = *self->st;
    for (;;) {
        Job *job = nullptr;
        {
            std::unique_lock<std::mutex> guard(st.lock);
            st.wake.wait(guard, [&] { return st.quit || !d->queue.empty(); });
            if (st.quit)
                return;
            job = d->queue.front();
            d->queue.pop_front();
            d->current = job;
        }
        GstBuffer *in = job->in;
        job->in = nullptr;
        // jpegdec decodes in the thread that pushes and hands the picture to the collect pad
        // before the push returns.
        const GstFlowReturn r = gst_pad_push(d->feed, in);
        {
            std::lock_guard<std::mutex> guard(st.lock);
            d->current = nullptr;
            job->done = true;
            if (r != GST_FLOW_OK && r != GST_FLOW_FLUSHING && st.flow == GST_FLOW_OK)
                st.flow = r;
        }
        st.wake.notify_all();
        pushReady(self);
    }
}

GstFlowReturn collectChain(GstPad *pad, GstObject *, GstBuffer *buffer)
{
    auto *d = static_cast<Decoder *>(gst_pad_get_element_private(pad));
    State &st = *d->owner->st;
    std::lock_guard<std::mutex> guard(st.lock);
    if (d->current && !d->current->out) {
        d->current->out = buffer;
        d->current->caps = d->caps ? gst_caps_ref(d->caps) : nullptr;
    } else {
        gst_buffer_unref(buffer);
    }
    return GST_FLOW_OK;
}

gboolean collectEvent(GstPad *pad, GstObject *, GstEvent *event)
{
    auto *d = static_cast<Decoder *>(gst_pad_get_element_private(pad));
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        std::lock_guard<std::mutex> guard(d->owner->st->lock);
        gst_caps_replace(&d->caps, caps);
    }
    // The stream's own events go downstream from the sink pad, in their place.
    gst_event_unref(event);
    return TRUE;
}

gboolean collectQuery(GstPad *pad, GstObject *, GstQuery *query)
{
    auto *d = static_cast<Decoder *>(gst_pad_get_element_private(pad));
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS:
    case GST_QUERY_ACCEPT_CAPS:
        // What downstream takes is what the decoders may give.
        return gst_pad_peer_query(d->owner->src, query);
    default:
        // The decoder allocates its pictures itself.
        return FALSE;
    }
}

// Waits until every frame that came before has left (or the stream is flushing).
void drain(JpegDec *self)
{
    State &st = *self->st;
    {
        std::unique_lock<std::mutex> guard(st.lock);
        st.wake.wait(guard, [&] { return st.order.empty() || st.flushing; });
    }
    // The last picture taken off may still be on its way out.
    std::lock_guard<std::mutex> pushing(st.pushLock);
}

// Drops every frame not yet given to a decoder; those being decoded finish by themselves.
void dropQueued(State &st)
{
    for (Decoder *d : st.decoders) {
        for (Job *job : d->queue)
            job->done = true;
        d->queue.clear();
    }
}

int decodersFor(const GstStructure *s)
{
    gint w = 0, h = 0, n = 0, dd = 1;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    if (!gst_structure_get_fraction(s, "framerate", &n, &dd) || n <= 0 || dd <= 0) {
        n = 30;
        dd = 1;
    }
    return media::JpegDecodersFor(w, h, n, dd);
}

bool makeDecoders(JpegDec *self, int count)
{
    State &st = *self->st;
    for (int i = 0; i < count; ++i) {
        auto *d = new Decoder;
        d->owner = self;
        d->dec = gst_element_factory_make("jpegdec", nullptr);
        if (!d->dec) {
            delete d;
            GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Missing element 'jpegdec'."), (nullptr));
            return false;
        }
        d->feed = gst_pad_new_from_static_template(&feedTemplate, nullptr);
        d->collect = gst_pad_new_from_static_template(&collectTemplate, nullptr);
        gst_object_ref_sink(d->feed);
        gst_object_ref_sink(d->collect);
        gst_pad_set_element_private(d->collect, d);
        gst_pad_set_chain_function(d->collect, collectChain);
        gst_pad_set_event_function(d->collect, collectEvent);
        gst_pad_set_query_function(d->collect, collectQuery);
        gst_bin_add(GST_BIN(self), d->dec);
        GstPad *decIn = gst_element_get_static_pad(d->dec, "sink");
        GstPad *decOut = gst_element_get_static_pad(d->dec, "src");
        const bool linked = gst_pad_link(d->feed, decIn) == GST_PAD_LINK_OK
                            && gst_pad_link(decOut, d->collect) == GST_PAD_LINK_OK;
        gst_object_unref(decIn);
        gst_object_unref(decOut);
        gst_pad_set_active(d->feed, TRUE);
        gst_pad_set_active(d->collect, TRUE);
        gst_element_sync_state_with_parent(d->dec);
        if (st.streamStart)
            gst_pad_store_sticky_event(d->feed, st.streamStart);
        st.decoders.push_back(d);
        if (!linked) {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Could not link the JPEG decoders."), (nullptr));
            return false;
        }
    }
    for (size_t i = 0; i < st.decoders.size(); ++i)
        st.decoders[i]->thread = std::thread(decoderLoop, st.decoders[i], int(i));
    GST_INFO_OBJECT(self, "%d JPEG decoders", count);
    return true;
}

// Ends the threads and takes the decoders out (the bin in READY or lower, or streaming stopped).
void closeDecoders(JpegDec *self)
{
    State &st = *self->st;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.quit = true;
        dropQueued(st);
    }
    st.wake.notify_all();
    for (Decoder *d : st.decoders)
        if (d->thread.joinable())
            d->thread.join();
    for (Decoder *d : st.decoders) {
        gst_pad_set_active(d->feed, FALSE);
        gst_pad_set_active(d->collect, FALSE);
        gst_element_set_state(d->dec, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(self), d->dec);
        gst_object_unref(d->feed);
        gst_object_unref(d->collect);
        if (d->caps)
            gst_caps_unref(d->caps);
        delete d;
    }
    st.decoders.clear();
    for (Job *job : st.order)
        releaseJob(job);
    st.order.clear();
    st.quit = false;
    st.flushing = false;
    st.flow = GST_FLOW_OK;
    st.next = 0;
    gst_caps_replace(&st.sentCaps, nullptr);
    gst_event_replace(&st.streamStart, nullptr);
    gst_event_replace(&st.segment, nullptr);
}

GstFlowReturn sinkChain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
    JpegDec *self = self_of(parent);
    State &st = *self->st;
    std::unique_lock<std::mutex> guard(st.lock);
    if (st.decoders.empty()) {
        gst_buffer_unref(buffer);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    st.wake.wait(guard, [&] {
        return st.flushing || st.flow != GST_FLOW_OK || st.order.size() < kInFlightPerDecoder * st.decoders.size();
    });
    if (st.flushing || st.flow != GST_FLOW_OK) {
        gst_buffer_unref(buffer);
        return st.flushing ? GST_FLOW_FLUSHING : st.flow;
    }
    auto *job = new Job;
    job->in = buffer;
    st.order.push_back(job);
    st.decoders[st.next++ % st.decoders.size()]->queue.push_back(job);
    guard.unlock();
    st.wake.notify_all();
    return GST_FLOW_OK;
}

gboolean sinkEvent(GstPad *pad, GstObject *parent, GstEvent *event)
{
    JpegDec *self = self_of(parent);
    State &st = *self->st;
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START: {
        {
            std::lock_guard<std::mutex> guard(st.lock);
            st.flushing = true;
            dropQueued(st);
        }
        st.wake.notify_all();
        return gst_pad_push_event(self->src, event);
    }
    case GST_EVENT_FLUSH_STOP: {
        {
            // The frames being decoded finish; what they give is let go.
            std::unique_lock<std::mutex> guard(st.lock);
            st.wake.wait(guard, [&] {
                return std::none_of(st.decoders.begin(), st.decoders.end(), [](Decoder *d) { return d->current != nullptr; });
            });
        }
        pushReady(self);
        {
            std::lock_guard<std::mutex> guard(st.lock);
            for (Job *job : st.order)
                releaseJob(job);
            st.order.clear();
            st.flushing = false;
            st.flow = GST_FLOW_OK;
        }
        return gst_pad_push_event(self->src, event);
    }
    case GST_EVENT_CAPS: {
        drain(self);
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        const GstStructure *s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        if (!s) {
            gst_event_unref(event);
            return FALSE;
        }
        const int asked = self->asked.load();
        if (st.decoders.empty() && !makeDecoders(self, asked > 0 ? asked : decodersFor(s))) {
            gst_event_unref(event);
            return FALSE;
        }
        // Whole frames, one a buffer, as a camera delivers them.
        GstCaps *parsed = gst_caps_copy(caps);
        gst_caps_set_simple(parsed, "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
        GstEvent *forDecoders = gst_event_new_caps(parsed);
        gst_caps_unref(parsed);
        for (Decoder *d : st.decoders)
            gst_pad_store_sticky_event(d->feed, forDecoders);
        gst_event_unref(forDecoders);
        gst_event_unref(event); // the pictures' caps come from the decoders
        return TRUE;
    }
    case GST_EVENT_STREAM_START:
    case GST_EVENT_SEGMENT: {
        drain(self);
        if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START)
            gst_event_replace(&st.streamStart, event);
        for (Decoder *d : st.decoders)
            gst_pad_store_sticky_event(d->feed, event);
        // Caps come before a segment downstream: until the first picture brings them, it waits.
        std::lock_guard<std::mutex> pushing(st.pushLock);
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && !st.sentCaps) {
            gst_event_replace(&st.segment, event);
            gst_event_unref(event);
            return TRUE;
        }
        return gst_pad_push_event(self->src, event);
    }
    default:
        if (GST_EVENT_IS_SERIALIZED(event))
            drain(self);
        return gst_pad_event_default(pad, parent, event);
    }
}

gboolean sinkQuery(GstPad *pad, GstObject *parent, GstQuery *query)
{
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        GstCaps *caps = gst_pad_get_pad_template_caps(pad);
        if (filter) {
            GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
            gst_caps_unref(caps);
            caps = both;
        }
        gst_query_set_caps_result(query, caps);
        gst_caps_unref(caps);
        return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
        GstCaps *caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        GstCaps *templ = gst_pad_get_pad_template_caps(pad);
        gst_query_set_accept_caps_result(query, caps && gst_caps_is_subset(caps, templ));
        gst_caps_unref(templ);
        return TRUE;
    }
    case GST_QUERY_ALLOCATION:
        return FALSE; // compressed frames: whatever upstream allocates
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

// The pictures the frames upstream offers decode to: the raw formats jpegdec gives (`raw`), at the
// sizes, rates and pixel aspects of the JPEG formats upstream offers, so that what sits behind the
// decoder can settle a format before the first frame (a camera that never sends one is filled with
// black pictures of its own size). Without an answer from upstream, the raw formats at any size.
GstCaps *decodedCaps(JpegDec *self, GstCaps *raw)
{
    GstCaps *upstream = gst_pad_peer_query_caps(self->sink, nullptr);
    if (!upstream || gst_caps_is_any(upstream) || gst_caps_is_empty(upstream)) {
        if (upstream)
            gst_caps_unref(upstream);
        return raw;
    }
    static const char *const kCarried[] = {"width", "height", "framerate", "pixel-aspect-ratio"};
    GstCaps *out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(upstream); ++i) {
        const GstStructure *in = gst_caps_get_structure(upstream, i);
        if (!gst_structure_has_name(in, "image/jpeg"))
            continue;
        for (guint j = 0; j < gst_caps_get_size(raw); ++j) {
            GstStructure *s = gst_structure_copy(gst_caps_get_structure(raw, j));
            for (const char *field : kCarried)
                if (const GValue *v = gst_structure_get_value(in, field))
                    gst_structure_set_value(s, field, v);
            out = gst_caps_merge_structure(out, s);
        }
    }
    gst_caps_unref(upstream);
    if (gst_caps_is_empty(out)) {
        gst_caps_unref(out);
        return raw;
    }
    gst_caps_unref(raw);
    return out;
}

gboolean srcQuery(GstPad *pad, GstObject *parent, GstQuery *query)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
        // Raw pictures of the formats jpegdec gives.
        GstElementFactory *f = gst_element_factory_find("jpegdec");
        GstCaps *caps = nullptr;
        if (f) {
            for (const GList *l = gst_element_factory_get_static_pad_templates(f); l; l = l->next) {
                auto *t = static_cast<GstStaticPadTemplate *>(l->data);
                if (t->direction == GST_PAD_SRC)
                    caps = gst_static_caps_get(&t->static_caps);
            }
            gst_object_unref(f);
        }
        if (!caps)
            caps = gst_pad_get_pad_template_caps(pad);
        caps = decodedCaps(self_of(parent), caps);
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        if (filter) {
            GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
            gst_caps_unref(caps);
            caps = both;
        }
        gst_query_set_caps_result(query, caps);
        gst_caps_unref(caps);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

GstStateChangeReturn changeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<JpegDec *>(element);
    State &st = *self->st;
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // The streaming thread may be waiting for room; let it go before its pad is deactivated.
        {
            std::lock_guard<std::mutex> guard(st.lock);
            st.flushing = true;
            dropQueued(st);
        }
        st.wake.notify_all();
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(tessaline_jpegdec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        closeDecoders(self);
    return ret;
}

enum { PROP_0, PROP_DECODERS };

void setProperty(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    if (id == PROP_DECODERS)
        reinterpret_cast<JpegDec *>(object)->asked = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void getProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<JpegDec *>(object);
    if (id == PROP_DECODERS) {
        std::lock_guard<std::mutex> guard(self->st->lock);
        g_value_set_int(value, self->st->decoders.empty() ? self->asked.load() : int(self->st->decoders.size()));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void finalize(GObject *object)
{
    auto *self = reinterpret_cast<JpegDec *>(object);
    closeDecoders(self);
    delete self->st;
    self->asked.~atomic();
    G_OBJECT_CLASS(tessaline_jpegdec_parent_class)->finalize(object);
}

} // namespace

static void tessaline_jpegdec_class_init(JpegDecClass *klass)
{
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    G_OBJECT_CLASS(klass)->finalize = finalize;
    G_OBJECT_CLASS(klass)->set_property = setProperty;
    G_OBJECT_CLASS(klass)->get_property = getProperty;
    g_object_class_install_property(
        G_OBJECT_CLASS(klass), PROP_DECODERS,
        g_param_spec_int("decoders", "Decoders",
                         "jpegdec instances taking frames in turn (taken at the first caps; 0: as many as the "
                         "frame size and rate need); read while streaming, the number in use",
                         0, kMaxDecoders, 0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    elementClass->change_state = changeState;
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Tessaline parallel JPEG decoder", "Codec/Decoder/Image",
                                          "Decodes JPEG frames with several jpegdec instances in turn",
                                          "Tessaline");
}

static void tessaline_jpegdec_init(JpegDec *self)
{
    self->st = new State;
    new (&self->asked) std::atomic<int>(0);
    self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sink, sinkChain);
    gst_pad_set_event_function(self->sink, sinkEvent);
    gst_pad_set_query_function(self->sink, sinkQuery);
    gst_element_add_pad(GST_ELEMENT(self), self->sink);
    self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
    gst_pad_set_query_function(self->src, srcQuery);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
}

namespace media {

bool RegisterParallelJpegDecoder()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        GST_DEBUG_CATEGORY_INIT(tessaline_jpegdec_debug, "tessalinejpegdec", 0, "Tessaline parallel JPEG decoder");
        registered = gst_element_register(nullptr, kParallelJpegDecoderName, GST_RANK_NONE,
                                          tessaline_jpegdec_get_type());
    });
    return registered;
}

int JpegDecodersFor(int width, int height, int fpsN, int fpsD)
{
    if (width <= 0 || height <= 0 || fpsN <= 0 || fpsD <= 0)
        return 1;
    const gint64 pixelsPerSecond = gint64(width) * height * fpsN / fpsD;
    const int needed = int((pixelsPerSecond + kPixelsPerSecondPerDecoder - 1) / kPixelsPerSecondPerDecoder);
    return std::clamp(std::min(needed, int(g_get_num_processors())), 1, kMaxDecoders);
}

} // namespace media
