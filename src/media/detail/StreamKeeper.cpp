// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/StreamKeeper.h"

#include "media/detail/StopPolicy.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>

namespace media {

namespace {

// A device that has delivered nothing for this long while its queue is empty has stalled. For a
// camera, long enough for one in the dark at a few frames a second. A microphone delivers every
// few milliseconds, and while its sound is missing the muxer holds the pictures back: it is given
// up on before the pictures waiting for it overflow their queue (about 0.8 s).
constexpr gint64 kVideoStallUs = G_USEC_PER_SEC;
constexpr gint64 kAudioStallUs = gint64(400) * G_USEC_PER_SEC / 1000;
// A device that has opened but sent nothing yet, this long after the run began. A camera may take
// a moment for its first picture (exposure, a sensor waking up), and the sound waits in its queue
// meanwhile; a microphone's first sound comes within milliseconds, and the pictures waiting for it
// would overflow their queue as above.
constexpr gint64 kVideoFirstUs = 3 * G_USEC_PER_SEC;
constexpr gint64 kAudioFirstUs = kAudioStallUs;
// A microphone that has not even stated its sound format yet is one Start is still waiting for,
// and refuses once its bound has passed: no sound is made up for it before then, so that no
// recording of made-up silence begins, and no file takes the place of the one of that name, before
// Start has decided.
constexpr gint64 kAudioUnformattedFirstUs = 2 * G_USEC_PER_SEC;
// How often the keeper looks at its device, and how much silence one filler buffer holds.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int kFillChunksPerSecond = 50;
constexpr GstClockTime kDefaultFrame = GST_SECOND / 30;

} // namespace

struct StreamKeeper::State {
    explicit State(bool v) : video(v) { gst_segment_init(&segment, GST_FORMAT_TIME); }

    const bool video;
    ElementRef queue;
    PadRef writerPad;
    ElementRef pipeline;

    std::atomic<gint64> lastArrivalUs{0}; // monotonic time a buffer last entered the queue
    gint64 runningSinceUs = 0;            // monotonic time the pipeline's clock was first seen running
    std::atomic<bool> ended{false};

    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    GstSegment segment;
    bool haveCaps = false;
    GstAudioInfo audio{};
    GstClockTime frame = kDefaultFrame;
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE; // running time where the device's data ends
    BufferRef lastFrame;
    DeviceLoss loss = DeviceLoss::None;
    GstClockTime fillPos = GST_CLOCK_TIME_NONE;
    bool canFill = true;
    GstClockTime endAt = GST_CLOCK_TIME_NONE;
    gint64 endDeadlineUs = 0;
    // What of the stream's start has reached the writer: a device that never delivered may have
    // sent its stream's start and format but no segment, and a decoder behind it not even a format.
    bool sentStart = false, sentSegment = false;
    bool fillReady = false; // the filler's format settled and the stream's start handed on

    void reset()
    {
        lastArrivalUs = 0;
        ended = false;
        quit = false;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        lastEnd = GST_CLOCK_TIME_NONE;
        lastFrame.reset();
        loss = DeviceLoss::None;
        fillPos = GST_CLOCK_TIME_NONE;
        canFill = true;
        endAt = GST_CLOCK_TIME_NONE;
        endDeadlineUs = 0;
        runningSinceUs = 0;
        sentStart = false;
        sentSegment = false;
        fillReady = false;
    }

    // Hands the writer the end of the stream, once.
    void sendEnd()
    {
        if (ended.exchange(true))
            return;
        gst_pad_send_event(writerPad.get(), gst_event_new_eos());
    }

    GstClockTime runningTimeNow() const
    {
        return pipeline ? gst_element_get_current_running_time(pipeline.get()) : GST_CLOCK_TIME_NONE;
    }

    // Under `m`: the stream is the keeper's from here on. Returns whether this call gave it up
    // (the caller then posts the notice, outside the lock).
    bool loseLocked(DeviceLoss why)
    {
        if (loss != DeviceLoss::None || ended)
            return false;
        loss = why;
        // A device that never delivered is filled from the start of the run, so that its stream
        // lasts the whole recording as the other one does.
        fillPos = GST_CLOCK_TIME_IS_VALID(lastEnd) ? lastEnd : lastArrivalUs.load() == 0 ? 0 : runningTimeNow();
        // The picture is repeated until Stop: a copy of its own, so that the device's buffer goes
        // back to the device.
        if (lastFrame)
            lastFrame = BufferRef::Take(gst_buffer_copy_deep(lastFrame.get()));
        cv.notify_all();
        return true;
    }

    void postLoss(DeviceLoss why)
    {
        GstStructure *st = gst_structure_new(kDeviceLostMessage, "video", G_TYPE_BOOLEAN, gboolean(video), "reason",
                                             G_TYPE_INT, int(why), "at", G_TYPE_UINT64, guint64(fillPos), nullptr);
        gst_element_post_message(queue.get(), gst_message_new_element(GST_OBJECT(queue.get()), st));
    }

    void takeCaps(GstCaps *caps)
    {
        haveCaps = false;
        if (!caps || gst_caps_get_size(caps) == 0)
            return;
        if (video) {
            const GstStructure *st = gst_caps_get_structure(caps, 0);
            gint n = 0, d = 0;
            frame = gst_structure_get_fraction(st, "framerate", &n, &d) && n > 0 && d > 0
                        ? gst_util_uint64_scale_int(GST_SECOND, d, n)
                        : kDefaultFrame;
            haveCaps = true;
        } else {
            haveCaps = gst_audio_info_from_caps(&audio, caps) && GST_AUDIO_INFO_RATE(&audio) > 0
                       && GST_AUDIO_INFO_BPF(&audio) > 0;
        }
    }

    // Under `m`: the next filler buffer from fillPos, or null when the stream cannot be filled.
    GstBuffer *makeFiller(GstClockTime &duration)
    {
        if (!haveCaps)
            return nullptr;
        GstBuffer *b = nullptr;
        if (video) {
            if (!lastFrame)
                return nullptr;
            duration = frame;
            b = gst_buffer_copy(lastFrame.get());
        } else {
            const int rate = GST_AUDIO_INFO_RATE(&audio);
            const int samples = std::max(rate / kFillChunksPerSecond, 1);
            duration = gst_util_uint64_scale_int(GST_SECOND, samples, rate);
            const gsize size = gsize(samples) * gsize(GST_AUDIO_INFO_BPF(&audio));
            b = gst_buffer_new_allocate(nullptr, size, nullptr);
            GstMapInfo map;
            if (gst_buffer_map(b, &map, GST_MAP_WRITE)) {
                gst_audio_format_info_fill_silence(audio.finfo, map.data, map.size);
                gst_buffer_unmap(b, &map);
            }
        }
        const guint64 pos = gst_segment_position_from_running_time(&segment, GST_FORMAT_TIME, fillPos);
        if (!GST_CLOCK_TIME_IS_VALID(pos)) {
            gst_buffer_unref(b);
            return nullptr;
        }
        GST_BUFFER_PTS(b) = pos;
        GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(b) = duration;
        GST_BUFFER_OFFSET(b) = GST_BUFFER_OFFSET_NONE;
        GST_BUFFER_OFFSET_END(b) = GST_BUFFER_OFFSET_NONE;
        GST_BUFFER_FLAG_UNSET(b, GST_BUFFER_FLAG_DISCONT);
        return b;
    }

    // The format of a stream whose device never sent one (a decoder only settles its own with its
    // first picture): what the elements before the queue would give, settled on one value each.
    CapsRef upstreamCaps() const
    {
        PadRef in = PadRef::Take(gst_element_get_static_pad(queue.get(), "sink"));
        CapsRef caps = CapsRef::Take(gst_pad_peer_query_caps(in.get(), nullptr));
        if (!caps || gst_caps_is_empty(caps.get()) || gst_caps_is_any(caps.get()))
            return {};
        caps = CapsRef::Take(gst_caps_fixate(gst_caps_copy(caps.get())));
        return caps && gst_caps_is_fixed(caps.get()) ? caps : CapsRef{};
    }

    // A black picture in the stream's format, or null for a format that is not raw video.
    static GstBuffer *blackPicture(GstCaps *caps)
    {
        GstVideoInfo out;
        if (!gst_video_info_from_caps(&out, caps) || GST_VIDEO_INFO_WIDTH(&out) <= 0 || GST_VIDEO_INFO_HEIGHT(&out) <= 0)
            return nullptr;
        // Drawn in a planar format whose black is plain bytes, then converted to the stream's.
        GstVideoInfo planar;
        gst_video_info_set_format(&planar, GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_WIDTH(&out), GST_VIDEO_INFO_HEIGHT(&out));
        GST_VIDEO_INFO_FPS_N(&planar) = GST_VIDEO_INFO_FPS_N(&out);
        GST_VIDEO_INFO_FPS_D(&planar) = GST_VIDEO_INFO_FPS_D(&out);
        GST_VIDEO_INFO_PAR_N(&planar) = GST_VIDEO_INFO_PAR_N(&out);
        GST_VIDEO_INFO_PAR_D(&planar) = GST_VIDEO_INFO_PAR_D(&out);
        GST_VIDEO_INFO_INTERLACE_MODE(&planar) = GST_VIDEO_INFO_INTERLACE_MODE(&out);
        GstBuffer *src = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&planar), nullptr);
        GstVideoFrame in{};
        if (!gst_video_frame_map(&in, &planar, src, GST_MAP_WRITE)) {
            gst_buffer_unref(src);
            return nullptr;
        }
        for (guint c = 0; c < GST_VIDEO_FRAME_N_PLANES(&in); ++c) {
            auto *data = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&in, c));
            const gsize size = gsize(GST_VIDEO_FRAME_PLANE_STRIDE(&in, c)) * gsize(GST_VIDEO_FRAME_COMP_HEIGHT(&in, c));
            std::fill(data, data + size, guint8(c == 0 ? 16 : 128));
        }
        if (GST_VIDEO_INFO_FORMAT(&out) == GST_VIDEO_FORMAT_I420 && GST_VIDEO_INFO_SIZE(&out) == GST_VIDEO_INFO_SIZE(&planar)) {
            gst_video_frame_unmap(&in);
            return src;
        }
        GstBuffer *dst = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
        GstVideoFrame to{};
        GstVideoConverter *convert = gst_video_converter_new(&planar, &out, nullptr);
        const bool ok = convert && gst_video_frame_map(&to, &out, dst, GST_MAP_WRITE);
        if (ok) {
            gst_video_converter_frame(convert, &in, &to);
            gst_video_frame_unmap(&to);
        }
        if (convert)
            gst_video_converter_free(convert);
        gst_video_frame_unmap(&in);
        gst_buffer_unref(src);
        if (!ok) {
            gst_buffer_unref(dst);
            return nullptr;
        }
        return dst;
    }

    // Outside `m`, once the stream is the keeper's: settles what the filler needs for a stream
    // the device never started (its format, a black picture) and hands the writer the start of
    // the stream that never came (stream start, format, segment), in that order.
    void prepareFill(std::unique_lock<std::mutex> &lock)
    {
        fillReady = true;
        if ((video && lastFrame) || (!video && haveCaps && sentSegment))
            return; // the device's own stream goes on
        const bool needCaps = !haveCaps;
        const bool needStart = !sentStart, needSegment = !sentSegment;
        GstSegment seg = segment;
        lock.unlock();
        CapsRef caps = needCaps ? upstreamCaps() : CapsRef{};
        lock.lock();
        if (needCaps) {
            if (!caps) {
                canFill = false;
                return;
            }
            takeCaps(caps.get());
            if (!haveCaps) {
                canFill = false;
                return;
            }
        }
        if (video && !lastFrame) {
            CapsRef current = caps;
            if (!current) {
                PadRef out = PadRef::Take(gst_element_get_static_pad(queue.get(), "src"));
                current = CapsRef::Take(gst_pad_get_current_caps(out.get()));
            }
            GstBuffer *black = current ? blackPicture(current.get()) : nullptr;
            if (!black) {
                canFill = false;
                return;
            }
            lastFrame = BufferRef::Take(black);
        }
        lock.unlock();
        if (needStart) {
            gchar *id = g_strdup_printf("tessaline-kept-%s-%p", video ? "video" : "audio", static_cast<void *>(this));
            gst_pad_send_event(writerPad.get(), gst_event_new_stream_start(id));
            g_free(id);
        }
        if (caps)
            gst_pad_send_event(writerPad.get(), gst_event_new_caps(caps.get()));
        if (needSegment)
            gst_pad_send_event(writerPad.get(), gst_event_new_segment(&seg));
        lock.lock();
    }

    bool queueEmpty() const
    {
        guint n = 0;
        g_object_get(queue.get(), "current-level-buffers", &n, nullptr);
        return n == 0;
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m);
        while (!quit) {
            cv.wait_for(lock, kTick);
            if (quit)
                break;
            if (ended)
                continue;
            const gint64 now = g_get_monotonic_time();
            const bool ending = GST_CLOCK_TIME_IS_VALID(endAt);
            if (loss == DeviceLoss::None) {
                if (KeptStreamEnds({endAt, false, now >= endDeadlineUs})) {
                    // The device still delivers but has not caught up with Stop (a starved
                    // camera): its stream ends where it is.
                    lock.unlock();
                    sendEnd();
                    lock.lock();
                    continue;
                }
                const gint64 arrived = lastArrivalUs.load();
                if (arrived > 0 && now - arrived > (video ? kVideoStallUs : kAudioStallUs) && queueEmpty() && loseLocked(DeviceLoss::Stalled)) {
                    lock.unlock();
                    postLoss(DeviceLoss::Stalled);
                    lock.lock();
                } else if (arrived == 0) {
                    // Nothing yet: counted from when the pipeline's clock runs (it is PLAYING).
                    if (runningSinceUs == 0 && GST_CLOCK_TIME_IS_VALID(runningTimeNow()))
                        runningSinceUs = now;
                    const gint64 first = video ? kVideoFirstUs : haveCaps ? kAudioFirstUs : kAudioUnformattedFirstUs;
                    if (runningSinceUs > 0 && now - runningSinceUs > first
                        && queueEmpty() && loseLocked(DeviceLoss::NeverDelivered)) {
                        lock.unlock();
                        postLoss(DeviceLoss::NeverDelivered);
                        lock.lock();
                    }
                }
                continue;
            }
            if (!fillReady) {
                prepareFill(lock);
                if (quit)
                    break;
            }
            // Lost: filled up to now, or up to Stop once it was pressed.
            const GstClockTime target = ending ? endAt : runningTimeNow();
            while (canFill && !quit && GST_CLOCK_TIME_IS_VALID(target) && GST_CLOCK_TIME_IS_VALID(fillPos)
                   && fillPos < target) {
                GstClockTime duration = 0;
                GstBuffer *b = makeFiller(duration);
                if (!b) {
                    canFill = false;
                    break;
                }
                // A whole buffer only, except for the last one before Stop.
                if (!ending && fillPos + duration > target) {
                    gst_buffer_unref(b);
                    break;
                }
                fillPos += duration;
                lock.unlock();
                const GstFlowReturn ret = gst_pad_chain(writerPad.get(), b);
                lock.lock();
                if (ret != GST_FLOW_OK)
                    canFill = false;
                if (ending && g_get_monotonic_time() >= endDeadlineUs)
                    break;
            }
            if (!quit && KeptStreamEnds({endAt, true, g_get_monotonic_time() >= endDeadlineUs, canFill, fillPos})) {
                lock.unlock();
                sendEnd();
                lock.lock();
            }
        }
    }

    // ---- probes ----

    static std::shared_ptr<State> &of(gpointer data) { return *static_cast<std::shared_ptr<State> *>(data); }

    static GstPadProbeReturn onArrival(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        of(data)->lastArrivalUs = g_get_monotonic_time();
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onLeaving(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        State &s = *of(data);
        std::unique_lock<std::mutex> lock(s.m);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            if (s.loss != DeviceLoss::None || s.ended)
                return GST_PAD_PROBE_DROP;
            GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
            const GstClockTime rt = gst_segment_to_running_time(&s.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(b));
            if (BufferPastStop(rt, s.endAt)) {
                lock.unlock();
                s.sendEnd();
                return GST_PAD_PROBE_DROP;
            }
            if (GST_CLOCK_TIME_IS_VALID(rt)) {
                GstClockTime duration = GST_BUFFER_DURATION(b);
                if (!GST_CLOCK_TIME_IS_VALID(duration)) {
                    if (s.video)
                        duration = s.frame;
                    else if (s.haveCaps)
                        duration = gst_util_uint64_scale_int(GST_SECOND, int(gst_buffer_get_size(b) / GST_AUDIO_INFO_BPF(&s.audio)),
                                                             GST_AUDIO_INFO_RATE(&s.audio));
                    else
                        duration = 0;
                }
                if (!GST_CLOCK_TIME_IS_VALID(s.lastEnd) || rt + duration > s.lastEnd)
                    s.lastEnd = rt + duration;
            }
            if (s.video)
                s.lastFrame = BufferRef::Ref(b);
            return GST_PAD_PROBE_OK;
        }
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
            return s.loss != DeviceLoss::None || s.ended ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        switch (GST_EVENT_TYPE(ev)) {
        case GST_EVENT_STREAM_START:
            if (s.loss != DeviceLoss::None || s.ended)
                return GST_PAD_PROBE_DROP;
            s.sentStart = true;
            return GST_PAD_PROBE_OK;
        case GST_EVENT_SEGMENT:
            if (s.loss != DeviceLoss::None || s.ended)
                return GST_PAD_PROBE_DROP;
            if (const GstSegment *seg = nullptr; (gst_event_parse_segment(ev, &seg), seg) && seg->format == GST_FORMAT_TIME)
                gst_segment_copy_into(seg, &s.segment);
            s.sentSegment = true;
            return GST_PAD_PROBE_OK;
        case GST_EVENT_CAPS:
            if (s.loss != DeviceLoss::None || s.ended)
                return GST_PAD_PROBE_DROP;
            {
                GstCaps *caps = nullptr;
                gst_event_parse_caps(ev, &caps);
                s.takeCaps(caps);
            }
            return GST_PAD_PROBE_OK;
        case GST_EVENT_EOS:
            // The device ended its stream: the keeper carries it on, and ends it at Stop.
            if (!s.ended && s.loseLocked(DeviceLoss::Ended)) {
                lock.unlock();
                s.postLoss(DeviceLoss::Ended);
            }
            return GST_PAD_PROBE_DROP;
        case GST_EVENT_FLUSH_START:
        case GST_EVENT_FLUSH_STOP:
            return GST_PAD_PROBE_OK;
        default:
            if (GST_EVENT_IS_SERIALIZED(ev) && (s.loss != DeviceLoss::None || s.ended))
                return GST_PAD_PROBE_DROP;
            return GST_PAD_PROBE_OK;
        }
    }

    static void release(gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); }
};

StreamKeeper::StreamKeeper(GstElement *queue, GstPad *writerPad, bool video) : s(std::make_shared<State>(video))
{
    s->queue = ElementRef::Ref(queue);
    s->writerPad = PadRef::Ref(writerPad);
    PadRef in = PadRef::Take(gst_element_get_static_pad(queue, "sink"));
    PadRef out = PadRef::Take(gst_element_get_static_pad(queue, "src"));
    arrivalProbe_ = gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &State::onArrival,
                                      new std::shared_ptr<State>(s), &State::release);
    leavingProbe_ = gst_pad_add_probe(out.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                      | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &State::onLeaving, new std::shared_ptr<State>(s), &State::release);
}

StreamKeeper::~StreamKeeper()
{
    quit();
    join();
    // The probes hold the state, which holds the queue: taken off, they let both go.
    PadRef in = PadRef::Take(gst_element_get_static_pad(s->queue.get(), "sink"));
    PadRef out = PadRef::Take(gst_element_get_static_pad(s->queue.get(), "src"));
    if (arrivalProbe_)
        gst_pad_remove_probe(in.get(), arrivalProbe_);
    if (leavingProbe_)
        gst_pad_remove_probe(out.get(), leavingProbe_);
    std::lock_guard<std::mutex> lock(s->m);
    s->pipeline.reset();
    s->lastFrame.reset();
}

bool StreamKeeper::video() const
{
    return s->video;
}

GstElement *StreamKeeper::queue() const
{
    return s->queue.get();
}

void StreamKeeper::runStarting(GstElement *pipeline)
{
    join();
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->reset();
        s->pipeline = ElementRef::Ref(pipeline);
    }
    std::lock_guard<std::mutex> lock(joinLock_);
    thread_ = std::thread([state = s] { state->run(); });
}

void StreamKeeper::quit()
{
    std::lock_guard<std::mutex> lock(s->m);
    s->quit = true;
    s->cv.notify_all();
}

void StreamKeeper::join()
{
    std::lock_guard<std::mutex> lock(joinLock_);
    if (thread_.joinable())
        thread_.join();
}

void StreamKeeper::lose(DeviceLoss why)
{
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(s->m);
        post = s->loseLocked(why);
    }
    if (post)
        s->postLoss(why);
}

void StreamKeeper::endAt(GstClockTime at, gint64 deadlineUs)
{
    std::lock_guard<std::mutex> lock(s->m);
    s->endAt = at;
    s->endDeadlineUs = deadlineUs;
    s->cv.notify_all();
}

bool StreamKeeper::ended() const
{
    return s->ended.load();
}

DeviceLoss StreamKeeper::loss() const
{
    std::lock_guard<std::mutex> lock(s->m);
    return s->loss;
}

} // namespace media
