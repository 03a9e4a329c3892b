// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/WriterProbes.h"

namespace media {

namespace {

// Longer gaps than this are left to the timestamps rather than written as silence.
constexpr guint64 kMaxSilenceFill = 5 * GST_SECOND;

} // namespace

// Every buffer and the stream's start and end, on their way to the muxer (see MuxFeed).
GstPadProbeReturn feedMux(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *feed = static_cast<MuxFeed *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        // The normaliser has put timestamps in running time: comparable across the streams.
        return feed->pass(GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    // A list goes on whole: the feed learns only how many buffers it holds, not their times, and
    // cannot have single ones dropped as it can above.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        feed->passList(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START)
            feed->started();
        else if (GST_EVENT_TYPE(ev) == GST_EVENT_EOS)
            feed->ended();
    }
    return GST_PAD_PROBE_OK;
}

// Follows the video stream through its events so that each frame can be reported to in->lost in
// running time. While the abandon flag is set, buffers and lists are dropped but events still
// pass, so the next stream start can get through and clear the flag. The mutex covers the segment
// and in->lost, which are used together.
GstPadProbeReturn intakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *in = static_cast<VideoIntake *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        // Tested before the lock is taken, and a frame dropped here is not reported to in->lost.
        if (in->abandon->load())
            return GST_PAD_PROBE_DROP;
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(in->mutex);
        in->lost.frame(gst_segment_to_running_time(&in->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf)));
        return GST_PAD_PROBE_OK;
    }
    // Lists obey the flag too, but their frames are not reported to in->lost.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        return in->abandon->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    // Whatever is left is taken for an event, so the probe must be attached for buffers, buffer
    // lists and downstream events only.
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    std::lock_guard<std::mutex> lock(in->mutex);
    switch (GST_EVENT_TYPE(ev)) {
    case GST_EVENT_STREAM_START:
        in->lost.restart();
        in->abandon->store(false);
        break;
    case GST_EVENT_SEGMENT: {
        const GstSegment *seg = nullptr;
        gst_event_parse_segment(ev, &seg);
        // A segment in another format is ignored and the last one kept: the conversion to running
        // time above asks for GST_FORMAT_TIME.
        if (seg && seg->format == GST_FORMAT_TIME)
            gst_segment_copy_into(seg, &in->segment);
        break;
    }
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        gint n = 0, d = 0;
        const GstStructure *st = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        // One frame lasts d/n seconds: 25/1 gives 40000000 ns, 30000/1001 gives 33366666 ns. A
        // missing rate, or 0/1 as variable-rate video has, gives no duration; the test on n also
        // keeps the division from having a zero divisor.
        in->lost.setFrameDuration(st && gst_structure_get_fraction(st, "framerate", &n, &d) && n > 0 && d > 0
                                      ? gst_util_uint64_scale_int(GST_SECOND, d, n)
                                      : GST_CLOCK_TIME_NONE);
        break;
    }
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}

// Makes the sound continuous. Each buffer gets a running time from in->stamps, is then cut or
// padded to start where the previous one ended (in->next), and goes on with its timestamps
// rewritten. Until usable caps have come, buffers pass untouched.
GstPadProbeReturn audioIntakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *in = static_cast<AudioIntake *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
            const GstSegment *seg = nullptr;
            gst_event_parse_segment(ev, &seg);
            if (seg && seg->format == GST_FORMAT_TIME)
                gst_segment_copy_into(seg, &in->segment);
        } else if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(ev, &caps);
            // Rate and bytes per frame are divisors further down, so caps without both count as no
            // caps.
            in->hasInfo = caps && gst_audio_info_from_caps(&in->info, caps) && GST_AUDIO_INFO_RATE(&in->info) > 0
                          && GST_AUDIO_INFO_BPF(&in->info) > 0;
            // Counting starts afresh at the new rate, and with in->next unset no gap or overlap is
            // measured across the change.
            in->stamps.restart(in->hasInfo ? GST_AUDIO_INFO_RATE(&in->info) : 0);
            in->next = kNoTime;
        } else if (GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START || GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
            in->stamps.restart(in->hasInfo ? GST_AUDIO_INFO_RATE(&in->info) : 0);
            in->next = kNoTime;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buf || !in->hasInfo)
        return GST_PAD_PROBE_OK;
    const int rate = GST_AUDIO_INFO_RATE(&in->info);
    const guint bpf = guint(GST_AUDIO_INFO_BPF(&in->info));
    const guint64 samples = gst_buffer_get_size(buf) / bpf;
    guint64 arrival = kNoTime;
    if (GstClock *clock = gst_element_get_clock(in->bin)) {
        const GstClockTime now = gst_clock_get_time(clock), base = gst_element_get_base_time(in->bin);
        // Both times are unsigned: a clock still short of the base time would wrap to a huge
        // arrival, so it stays unknown.
        if (GST_CLOCK_TIME_IS_VALID(now) && now >= base)
            arrival = now - base;
        gst_object_unref(clock);
    }
    const guint64 pts = GST_BUFFER_PTS_IS_VALID(buf)
                            ? gst_segment_to_running_time(&in->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf))
                            : kNoTime;
    guint64 t = in->stamps.stamp(pts, arrival, samples);
    if (t == kNoTime)
        return GST_PAD_PROBE_OK;
    // Samples to cut from the start (before the encoder's delay, or already covered), or silence to
    // put in front (a gap the count was moved across).
    guint64 skip = 0, fill = 0;
    const guint64 delay = in->delay.load();
    const guint64 from = in->next == kNoTime ? delay : in->next;
    // With a delay of 20 ms at 48000 Hz, a first buffer at 10 ms loses 480 samples. Later, a
    // buffer 20 ms past in->next gets 960 samples of silence. A first buffer that comes after the
    // delay is not padded, as nothing precedes it.
    if (t < from)
        skip = gst_util_uint64_scale_int_round(from - t, rate, GST_SECOND);
    else if (in->next != kNoTime && t > in->next && t - in->next <= kMaxSilenceFill)
        fill = gst_util_uint64_scale_int_round(t - in->next, rate, GST_SECOND);
    // Nothing would remain, which also holds for an empty buffer. in->next stays put, so the
    // following buffer is measured from the same point.
    if (skip >= samples)
        return GST_PAD_PROBE_DROP;
    // A difference under half a sample rounds to zero both ways, and the buffer then keeps its own
    // time: 10000 ns at 48000 Hz is 0.48 of a sample.
    if (skip > 0 || fill > 0)
        t = from;
    // Back from running time to the segment's own time, which is what a PTS holds.
    const guint64 position = gst_segment_position_from_running_time(&in->segment, GST_FORMAT_TIME, t);
    if (!GST_CLOCK_TIME_IS_VALID(position))
        return GST_PAD_PROBE_DROP;
    if (fill > 0) {
        // One piece of memory, silence then the sound, stamped and flagged as the sound was.
        const gsize head = gsize(fill * bpf), size = gst_buffer_get_size(buf);
        GstBuffer *whole = gst_buffer_new_allocate(nullptr, head + size, nullptr);
        GstMapInfo map;
        if (gst_buffer_map(whole, &map, GST_MAP_WRITE)) {
            gst_audio_format_info_fill_silence(in->info.finfo, map.data, head);
            gst_buffer_extract(buf, 0, map.data + head, size);
            gst_buffer_unmap(whole, &map);
        }
        gst_buffer_copy_into(whole, buf, GST_BUFFER_COPY_METADATA, 0, -1);
        gst_buffer_unref(buf);
        buf = whole;
    } else {
        // May return a copy, hence the buffer is stored in the probe info again at the end.
        buf = gst_buffer_make_writable(buf);
        if (skip > 0)
            gst_buffer_resize(buf, gssize(skip * bpf), -1);
    }
    // At most one of skip and fill is nonzero: 960 samples less 480 leave 480, or 10 ms at 48000
    // Hz.
    const guint64 kept = samples - skip + fill;
    GST_BUFFER_PTS(buf) = position;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(kept, GST_SECOND, rate);
    // The duration is rounded down, so in->next can be a fraction of a nanosecond early; the
    // rounding to whole samples above absorbs that.
    in->next = t + GST_BUFFER_DURATION(buf);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    return GST_PAD_PROBE_OK;
}

// Takes the bare flag as its data. Events pass even while buffers are dropped, and a stream start
// lifts the flag.
GstPadProbeReturn dropWhenAbandoned(GstPad *, GstPadProbeInfo *info, gpointer flag)
{
    auto *abandon = static_cast<std::atomic<bool> *>(flag);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START)
            abandon->store(false);
        return GST_PAD_PROBE_OK;
    }
    return abandon->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The frame limit (see FrameLimit) on the video chain: frames in on its sink, the rate the encoder
// is told on its source.
GstPadProbeReturn limitFrames(GstPad *, GstPadProbeInfo *info, gpointer self)
{
    auto *limit = static_cast<FrameLimit *>(self);
    if (GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info))
        return limit->keep(GST_BUFFER_PTS(b)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn limitRate(GstPad *, GstPadProbeInfo *info, gpointer self)
{
    auto *limit = static_cast<FrameLimit *>(self);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_STREAM_START:
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_SEGMENT:
        // limitFrames judges the bare PTS, without the segment, so times from before and after one
        // of these events may not be comparable.
        limit->restart();
        break;
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (!caps || gst_caps_get_size(caps) == 0)
            break;
        int n = 0, d = 1;
        const bool hasRate = gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d);
        if (!limit->limitsCameraRate(hasRate, n, d))
            break;
        // The caps belong to the event and may be shared, so the rate is changed in a copy.
        GstCaps *limited = gst_caps_copy(caps);
        gst_caps_set_simple(limited, "framerate", GST_TYPE_FRACTION, limit->rateNumerator(),
                            limit->rateDenominator(), nullptr);
        // The new event holds its own reference to the caps, so ours is dropped; the old event is
        // released because the new one takes its place in the probe.
        GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(limited);
        gst_caps_unref(limited);
        gst_event_unref(event);
        break;
    }
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace media
