// SPDX-License-Identifier: GPL-2.0-or-later
// The writer bin: raw video and audio in, an indexed ASF file (WMV2 + WMA v2) out.
//
//   video: queue ! videoconvert ! videoscale ! identity ! capsfilter ! tessalinewmv2enc ! identity ─┐
//          (the first identity is the frame limit: see FrameLimit)
//   audio: queue ! audiobuffersplit ! audioconvert ! audioresample ! capsfilter ! avenc_wmav2 ! identity ┤
//          (the sound is stamped on its way into the queue and kept one unbroken run: see AudioStamps;
//          the split keeps buffers short, see requestAudioPad)
//                                                                                        asfmux ! filesink
//
// Between the muxer and the sink every buffer passes through an AsfConformer (pad probes on the
// muxer's output), and the bin finishes the file itself when the sink fails to write.

#include "media/detail/AsfWriterBin.h"

#include "media/MediaLog.h"
#include "media/detail/AsfConformer.h"
#include "media/detail/AudioTiming.h"
#include "records/FileLimits.h"
#include "records/FrameFormat.h"
#include "media/detail/FileLock.h"
#include "media/detail/FrameLimit.h"
#include "media/detail/LostFrames.h"
#include "media/detail/MuxFeed.h"
#include "media/detail/GstHandle.h"
#include "media/detail/WmvEncoder.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gst/audio/audio.h>

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

namespace media {

static_assert(kNoTime == GST_CLOCK_TIME_NONE, "the policies' missing time is the framework's");

namespace {

// avenc_wmav2 refuses anything below this; a profile asking less is encoded at it.
constexpr int32_t kWmaMinBitrate = 24000;
constexpr int32_t kWmaMaxBitrate = 384000;
constexpr int32_t kWmvMinBitrate = 1000;

// Short enough that a recording of a second or two is not shorter than it (the muxer warns then),
// long enough for a player to buffer a packet or two of each stream.
constexpr guint64 kMuxPrerollMs = 500;

// Packets in the file, as Windows' writer sizes them for this kind of profile.
constexpr guint kPacketSize = 4800;

// Raw frames waiting for the encoder: enough for a stall of the encoder thread, bounded in time.
// Video is bounded in bytes as well (a 1080p frame is 3 MB) and kept short, so that what is queued
// at Stop is encoded quickly; the graph's leaky queue in front of it absorbs longer stalls.
constexpr guint64 kQueueTime = 2 * GST_SECOND;
constexpr guint64 kVideoQueueTime = 300 * GST_MSECOND;
constexpr guint kVideoQueueBytes = 12u << 20;

ElementRef makeElement(const char *factory, const char *name)
{
    ElementRef e = MakeElement(factory, name);
    if (!e)
        throw std::runtime_error(std::string("The media element \"") + factory
                                 + "\" is not available.");
    return e;
}

// Every buffer and the stream's start and end, on their way to the muxer (see MuxFeed).
GstPadProbeReturn feedMux(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *feed = static_cast<MuxFeed *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        // The normaliser has put timestamps in running time: comparable across the streams.
        return feed->pass(GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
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

// Frames on their way from the queue to the encoder, counted for what was lost (see LostFrames)
// in running time of the segment they come in.
struct VideoIntake {
    std::mutex mutex;
    GstSegment segment;
    LostFrames lost;
    std::atomic<bool> *abandon = nullptr;

    VideoIntake() { gst_segment_init(&segment, GST_FORMAT_TIME); }
};

GstPadProbeReturn intakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *in = static_cast<VideoIntake *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        if (in->abandon->load())
            return GST_PAD_PROBE_DROP;
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(in->mutex);
        in->lost.frame(gst_segment_to_running_time(&in->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf)));
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        return in->abandon->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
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
        if (seg && seg->format == GST_FORMAT_TIME)
            gst_segment_copy_into(seg, &in->segment);
        break;
    }
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        gint n = 0, d = 0;
        const GstStructure *st = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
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

// The microphone's sound on its way into the writer, stamped from its sample count (see AudioStamps)
// in running time of the segment it comes in, and kept one unbroken run: where the count was set
// again, the gap is filled with silence or the overlap cut from the buffer's start. Nothing is
// written before the encoder's delay.
struct AudioIntake {
    GstElement *bin = nullptr;
    GstSegment segment;
    AudioStamps stamps;
    GstAudioInfo info;
    bool hasInfo = false;
    guint64 next = kNoTime;              // where the sound handed on so far ends
    std::atomic<std::uint64_t> delay{0}; // the encoder's, in ns

    AudioIntake() { gst_segment_init(&segment, GST_FORMAT_TIME); }
};

// Longer gaps than this are left to the timestamps rather than written as silence.
constexpr guint64 kMaxSilenceFill = 5 * GST_SECOND;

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
            in->hasInfo = caps && gst_audio_info_from_caps(&in->info, caps) && GST_AUDIO_INFO_RATE(&in->info) > 0
                          && GST_AUDIO_INFO_BPF(&in->info) > 0;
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
    if (t < from)
        skip = gst_util_uint64_scale_int_round(from - t, rate, GST_SECOND);
    else if (in->next != kNoTime && t > in->next && t - in->next <= kMaxSilenceFill)
        fill = gst_util_uint64_scale_int_round(t - in->next, rate, GST_SECOND);
    if (skip >= samples)
        return GST_PAD_PROBE_DROP;
    if (skip > 0 || fill > 0)
        t = from;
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
        buf = gst_buffer_make_writable(buf);
        if (skip > 0)
            gst_buffer_resize(buf, gssize(skip * bpf), -1);
    }
    const guint64 kept = samples - skip + fill;
    GST_BUFFER_PTS(buf) = position;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(kept, GST_SECOND, rate);
    in->next = t + GST_BUFFER_DURATION(buf);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    return GST_PAD_PROBE_OK;
}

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

WMProfileSettings defaultProfile()
{
    if (auto manager = WMCreateProfileManager())
        if (auto p = manager->LoadProfileByID(WMProfile_V80_255VideoPDA))
            return p->Settings();
    return {};
}

WMProfileSettings clamped(WMProfileSettings s)
{
    if (!IsEncodableFrameSize(s.Width, s.Height))
        throw std::invalid_argument("The profile's frame size cannot be encoded.");
    if (s.FpsNumerator() <= 0 || s.FpsDenominator() <= 0)
        throw std::invalid_argument("The profile's frame rate cannot be encoded.");
    if (s.AudioSampleRate < 4000 || s.AudioSampleRate > 96000 || s.AudioChannels < 1
        || s.AudioChannels > 2)
        throw std::invalid_argument("The profile's audio format cannot be encoded.");
    s.AudioBitrate = std::clamp(s.AudioBitrate, kWmaMinBitrate, kWmaMaxBitrate);
    s.VideoBitrate = std::max(s.VideoBitrate, kWmvMinBitrate);
    s.AudioCodec = QStringLiteral("wmav2");
    s.VideoCodec = QStringLiteral("wmv2");
    return s;
}

// The frame rate is not part of these: the frame limit sets it (see FrameLimit).
GstCaps *videoCaps(const WMProfileSettings &s)
{
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, s.Width,
                               "height", G_TYPE_INT, s.Height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                               nullptr);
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
        GstCaps *limited = gst_caps_copy(caps);
        gst_caps_set_simple(limited, "framerate", GST_TYPE_FRACTION, limit->rateNumerator(),
                            limit->rateDenominator(), nullptr);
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

GstCaps *audioCaps(const WMProfileSettings &s)
{
    // The encoder takes interleaved 32-bit float only.
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, s.AudioSampleRate,
                               "channels", G_TYPE_INT, s.AudioChannels, nullptr);
}

// What the bin keeps of the file it writes: the rewriting of the muxer's output, and enough to
// finish the file when a write fails. Touched by the streaming thread only while the bin runs.
struct FileKeeper {
    AsfConformer conformer;
    std::string location;
    AsfPlan plan;
    // A second handle on the file, for bringing its header up to date while the sink appends.
    std::unique_ptr<QFile> headerFile;
    bool failed = false;
    std::atomic<TRecordedFile> outcome{TRecordedFile::None};
    bool lowSpaceSaid = false;
    bool sizeLimitSaid = false;
    bool patching = false;      // the muxer went back into its header
    bool ran = false;           // a run began since the bin was made
    bool started = false;       // this run opened the file; checked when it is closed
    bool nameTaken = false;     // another file came under the name before this one could
    std::function<void()> freshMuxer;
    guint64 patchOffset = 0;
    uint32_t lastSpaceCheckMs = 0;
    std::vector<uint8_t> scratch;
};

// Below this much recording time left on the target's volume the user is told.
constexpr uint32_t kLowSpaceWarnS = 60;
constexpr uint32_t kSpaceCheckEveryMs = 1000;

// The file sink opens its file on NULL -> READY, but activation and media-type listings take the
// graph to READY without recording. So the sink is kept out of the bin's state changes until the
// bin goes READY -> PAUSED, and locked out again once it is back in NULL.
struct WriterBin {
    GstBin parent;
    GstElement *fileSink; // owned by the bin
    FileKeeper *keeper;   // owned by the bin
    FileLock *fileLock;   // owned by AsfWriterBin; held from READY -> PAUSED until back in NULL
};
struct WriterBinClass {
    GstBinClass parentClass;
};
GType tessaline_writer_bin_get_type();
G_DEFINE_TYPE(WriterBin, tessaline_writer_bin, GST_TYPE_BIN)

// Takes the target for this writer before the sink opens its file. A target another writer holds,
// or one that is not a regular file, fails the start with an error whose details say which refusal
// it was and name the target, and the file stays as it was. A file that cannot be made there fails
// it as the sink's own open would, with the system's reason.
bool lockTarget(WriterBin *self)
{
    if (!self->fileLock)
        return true;
    gchar *location = nullptr;
    g_object_get(self->fileSink, "location", &location, nullptr);
    std::unique_ptr<gchar, decltype(&g_free)> path(location, g_free);
    if (!path || !*path)
        return true; // the sink reports a missing name
    std::string reason;
    int error = 0;
    const char *refusal = kRefusedNotRegular;
    switch (self->fileLock->acquire(path.get(), reason, error)) {
    case FileLock::Result::Locked:
        return true;
    case FileLock::Result::OpenFailed:
        GST_ELEMENT_ERROR(self->fileSink, RESOURCE, OPEN_WRITE, ("Could not open file \"%s\" for writing.", path.get()),
                          ("system error: %s", reason.c_str()));
        return false;
    case FileLock::Result::InUse:
        GST_ELEMENT_ERROR_WITH_DETAILS(self, RESOURCE, BUSY, ("\"%s\" is being written by another recording.", path.get()),
                                       (nullptr),
                                       (kTargetRefusalField, G_TYPE_STRING, kRefusedInUse, "location", G_TYPE_STRING,
                                        path.get(), nullptr));
        return false;
    case FileLock::Result::Folder:
        refusal = kRefusedFolder;
        break;
    case FileLock::Result::NotRegular:
        break;
    }
    GST_ELEMENT_ERROR_WITH_DETAILS(self, RESOURCE, OPEN_WRITE, ("\"%s\" is not a regular file.", path.get()),
                                   (nullptr),
                                   (kTargetRefusalField, G_TYPE_STRING, refusal, "location", G_TYPE_STRING,
                                    path.get(), nullptr));
    return false;
}

// Puts the file under the user's name once its header and a first packet are on the disk (until
// then a process killed leaves nothing under the name, and a file being replaced stays as it was).
// False when it cannot be: another file has come under the name (left alone), or the system
// refused; the recording ends with an error.
bool publishFile(WriterBin *self, bool postError)
{
    FileKeeper &k = *self->keeper;
    FileLock *lock = self->fileLock;
    if (!lock || !lock->held() || lock->published())
        return true;
    const uint64_t packetSize = k.conformer.packetSize();
    const long long size = lock->size();
    if (k.conformer.packetsOut() == 0 || packetSize == 0 || size < 0
        || uint64_t(size) < k.conformer.dataStart() + packetSize)
        return true; // nothing worth a name yet
    std::string reason;
    int error = 0;
    const FileLock::Publish done = lock->publish(reason, error);
    if (done == FileLock::Publish::Done)
        return true;
    k.failed = true;
    k.nameTaken = done != FileLock::Publish::Failed;
    qCWarning(lcMedia, "The recording could not be put under the name %s: %s", k.location.c_str(), reason.c_str());
    if (!postError)
        return false;
    if (k.nameTaken)
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                          ("\"%s\" was taken by another file before the recording could be saved under it.",
                           k.location.c_str()),
                          ("system error: %s", reason.c_str()));
    else
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The recording could not be saved as \"%s\".", k.location.c_str()),
                          ("system error: %s", reason.c_str()));
    return false;
}

// Once the file is closed, and before another writer may have it: is what was written still there,
// under its name and whole? A file that holds nothing (no packet reached it) and that this run
// created is removed; one never put under its name is gone with its descriptor.
void checkFile(WriterBin *self)
{
    FileKeeper &k = *self->keeper;
    FileLock *lock = self->fileLock;
    if (!lock || !lock->held() || k.location.empty() || !k.started)
        return;
    k.started = false;
    // Stopped right after the first packet: put under its name now.
    if (!k.failed)
        publishFile(self, false);
    if (!lock->published()) {
        k.outcome = k.nameTaken ? TRecordedFile::Replaced : lock->created() ? TRecordedFile::Empty : TRecordedFile::Kept;
        return;
    }
    const FileLock::Identity identity = lock->identity(k.location);
    const bool moved = identity == FileLock::Identity::Moved;
    switch (identity) {
    case FileLock::Identity::Deleted:
        k.outcome = TRecordedFile::Gone;
        return;
    case FileLock::Identity::Moved:
        // Moved whole; finished in its new place like any other file.
        break;
    case FileLock::Identity::Replaced:
        k.outcome = TRecordedFile::Replaced;
        return;
    case FileLock::Identity::Same:
        break;
    }
    const long long size = lock->size();
    const uint64_t dataStart = k.conformer.dataStart();
    const uint64_t packetSize = k.conformer.packetSize();
    if (size < 0 || packetSize == 0 || uint64_t(size) < dataStart) {
        // No packet, perhaps not even the whole header: removed when this run made the file; cut
        // short when less is there than was written.
        if (lock->created() && !moved && size >= 0 && uint64_t(size) <= dataStart) {
            QFile::remove(QString::fromStdString(k.location));
            k.outcome = TRecordedFile::Empty;
        } else if (k.failed) {
            k.outcome = TRecordedFile::Unfinished;
        } else if (size >= 0 && uint64_t(size) < k.conformer.bytesOut()) {
            k.outcome = TRecordedFile::Damaged;
        }
        return;
    }
    const uint64_t onDisk = std::min<uint64_t>((uint64_t(size) - dataStart) / packetSize, k.conformer.packetsOut());
    if (onDisk == 0 && lock->created() && !moved) {
        QFile::remove(QString::fromStdString(k.location));
        k.outcome = TRecordedFile::Empty;
        return;
    }
    // A file cut short from outside is as long as the writer left it only when nothing was written
    // after the cut; a cut followed by more writes leaves zeros where packets were. Every data
    // packet starts with the same byte: a few dozen of them, spread over the file, tell both.
    bool damaged = !k.failed && uint64_t(size) < k.conformer.bytesOut();
    constexpr uint64_t kSamples = 64;
    for (uint64_t i = 0; !damaged && onDisk > 0 && i < kSamples; ++i) {
        const uint64_t packet = onDisk <= kSamples ? i : i * (onDisk - 1) / (kSamples - 1);
        if (packet >= onDisk)
            break;
        uint8_t lead = 0;
        if (lock->readAt((long long)(dataStart + packet * packetSize), &lead, 1) && lead != AsfConformer::kPacketLead)
            damaged = true;
    }
    if (damaged)
        k.outcome = TRecordedFile::Damaged;
    else if (k.outcome != TRecordedFile::Unfinished)
        k.outcome = moved ? TRecordedFile::Moved : TRecordedFile::Whole;
}

GstStateChangeReturn writerBinChangeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<WriterBin *>(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->fileSink) {
        if (!lockTarget(self))
            return GST_STATE_CHANGE_FAILURE;
        FileKeeper &k = *self->keeper;
        gchar *location = nullptr;
        g_object_get(self->fileSink, "location", &location, nullptr);
        k.location = location ? location : "";
        g_free(location);
        if (k.ran && k.freshMuxer) {
            try {
                k.freshMuxer();
            } catch (const std::exception &e) {
                GST_ELEMENT_ERROR(element, CORE, STATE_CHANGE, ("%s", e.what()), (nullptr));
                return GST_STATE_CHANGE_FAILURE;
            }
        }
        k.ran = true;
        k.started = true;
        k.outcome = TRecordedFile::None;
        k.conformer.start(g_get_real_time(), k.plan);
        k.headerFile.reset();
        k.failed = false;
        k.patching = false;
        k.lowSpaceSaid = false;
        k.sizeLimitSaid = false;
        k.nameTaken = false;
        k.lastSpaceCheckMs = 0;
        // The sink writes the file the lock made, which is not under the user's name yet; it gets
        // the name back once it has closed the file.
        if (self->fileLock && self->fileLock->held() && self->fileLock->writePath() != k.location)
            g_object_set(self->fileSink, "location", self->fileLock->writePath().c_str(), nullptr);
        gst_element_set_locked_state(self->fileSink, FALSE);
        // Opens the file; a failure has been posted on the bus with the file's name.
        if (gst_element_set_state(self->fileSink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(self->fileSink, GST_STATE_NULL);
            gst_element_set_locked_state(self->fileSink, TRUE);
            g_object_set(self->fileSink, "location", k.location.c_str(), nullptr);
            if (self->fileLock)
                self->fileLock->release();
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tessaline_writer_bin_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->fileSink) {
        self->keeper->headerFile.reset();
        gst_element_set_state(self->fileSink, GST_STATE_NULL);
        gst_element_set_locked_state(self->fileSink, TRUE);
        if (!self->keeper->location.empty())
            g_object_set(self->fileSink, "location", self->keeper->location.c_str(), nullptr);
        // The sink has closed the file: it is finished, and another writer may have it.
        checkFile(self);
        if (self->fileLock)
            self->fileLock->release();
    }
    return ret;
}

// Called in the thread that posts, before the message reaches the bus: the file sink's error is
// the first write that failed, and the file is finished right away with what reached the disk.
void writerBinHandleMessage(GstBin *bin, GstMessage *msg)
{
    auto *self = reinterpret_cast<WriterBin *>(bin);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && self->fileSink
        && GST_MESSAGE_SRC(msg) == GST_OBJECT(self->fileSink) && !self->keeper->failed) {
        FileKeeper &k = *self->keeper;
        k.failed = true;
        std::string why;
        // Finished through its name only while the name still leads to the file written: a file
        // put in its place is someone else's.
        const bool ours = self->fileLock && self->fileLock->held()
                          && self->fileLock->identity(k.location) == FileLock::Identity::Same;
        if (!k.location.empty() && ours && !k.conformer.finishAfterFailure(k.location, &why)) {
            qCWarning(lcMedia, "The file %s could not be finished: %s", k.location.c_str(), why.c_str());
            k.outcome = TRecordedFile::Unfinished;
        } else {
            k.outcome = ours ? TRecordedFile::Whole : TRecordedFile::Unfinished;
        }
    }
    const bool finished = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS && self->fileSink
                          && GST_MESSAGE_SRC(msg) == GST_OBJECT(self->fileSink);
    GST_BIN_CLASS(tessaline_writer_bin_parent_class)->handle_message(bin, msg);
    if (finished)
        gst_element_post_message(GST_ELEMENT(bin),
                                 gst_message_new_element(GST_OBJECT(bin), gst_structure_new_empty(kFileFinishedMessage)));
}

void writerBinFinalize(GObject *object)
{
    delete reinterpret_cast<WriterBin *>(object)->keeper;
    G_OBJECT_CLASS(tessaline_writer_bin_parent_class)->finalize(object);
}

void tessaline_writer_bin_class_init(WriterBinClass *klass)
{
    GST_ELEMENT_CLASS(klass)->change_state = writerBinChangeState;
    GST_BIN_CLASS(klass)->handle_message = writerBinHandleMessage;
    G_OBJECT_CLASS(klass)->finalize = writerBinFinalize;
}

void tessaline_writer_bin_init(WriterBin *self)
{
    self->fileSink = nullptr;
    self->keeper = new FileKeeper;
    self->fileLock = nullptr;
}

// Tells once per recording when the target's free space will last less than a minute at the rate
// the file grows, and once when the file will reach the largest size its file system takes (FAT's
// 4 GiB) within a minute. The write past that size fails, and the recording ends there as on a full
// disk, finished with what it holds.
void checkFreeSpace(GstElement *bin, FileKeeper &k)
{
    const uint32_t ms = k.conformer.mediaMs();
    if ((k.lowSpaceSaid && k.sizeLimitSaid) || ms < k.lastSpaceCheckMs + kSpaceCheckEveryMs || ms < 1000)
        return;
    k.lastSpaceCheckMs = ms;
    const QStorageInfo volume(QFileInfo(QString::fromStdString(k.location)).absolutePath());
    if (!volume.isValid())
        return;
    const double bytesPerS = double(k.conformer.bytesOut()) * 1000.0 / ms;
    if (bytesPerS <= 0)
        return;
    const uint64_t limit = FileSizeLimitOf(QString::fromUtf8(volume.fileSystemType()));
    if (!k.sizeLimitSaid && limit > 0) {
        const uint64_t written = k.conformer.bytesOut();
        const double left = written < limit ? double(limit - written) : 0.0;
        if (left < bytesPerS * kLowSpaceWarnS) {
            k.sizeLimitSaid = true;
            GstStructure *s = gst_structure_new(kSizeLimitMessage, "seconds-left", G_TYPE_INT, int(left / bytesPerS),
                                                "limit", G_TYPE_UINT64, guint64(limit), nullptr);
            gst_element_post_message(bin, gst_message_new_element(GST_OBJECT(bin), s));
        }
    }
    const qint64 free = volume.bytesAvailable();
    if (k.lowSpaceSaid || free < 0 || double(free) >= bytesPerS * kLowSpaceWarnS)
        return;
    k.lowSpaceSaid = true;
    GstStructure *s = gst_structure_new(kLowSpaceMessage, "seconds-left", G_TYPE_INT,
                                        int(double(free) / bytesPerS), "bytes-free", G_TYPE_INT64,
                                        gint64(free), nullptr);
    gst_element_post_message(bin, gst_message_new_element(GST_OBJECT(bin), s));
}

// About once a second of media the header is rewritten in place with what the file holds by now,
// so that a recording cut off at any moment says how long it is. The sink writes unbuffered in this
// same thread, so everything handed out before this buffer is on its way to the disk. One write of
// the whole header: should it be torn, old and new differ only in fields that both describe packets
// in the file.
void updateHeader(FileKeeper &k, const FileLock *lock)
{
    const std::vector<uint8_t> header = k.conformer.takeProgressHeader();
    if (header.empty() || k.location.empty())
        return;
    if (!k.headerFile) {
        // Opened through the name, so only while the name still leads to the file being written:
        // a file put in its place meanwhile is someone else's.
        if (lock && lock->held() && lock->identity(k.location) != FileLock::Identity::Same)
            return;
        k.headerFile = std::make_unique<QFile>(QString::fromStdString(k.location));
        // Read-write, so that the file is not truncated; a failure leaves the header as it was.
        if (!k.headerFile->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            qCWarning(lcMedia, "The header of %s cannot be brought up to date: %s", k.location.c_str(),
                      qPrintable(k.headerFile->errorString()));
            return;
        }
    }
    if (!k.headerFile->isOpen())
        return;
    if (!k.headerFile->seek(0)
        || k.headerFile->write(reinterpret_cast<const char *>(header.data()), qint64(header.size()))
               != qint64(header.size()))
        qCWarning(lcMedia, "The header of %s could not be brought up to date: %s", k.location.c_str(),
                  qPrintable(k.headerFile->errorString()));
}

// Once data has been written, a new segment is the muxer seeking back to fix its header: the fixes
// go to the conformer, and at the end of the stream the whole header, laid out as this file has
// it, is written over the first one.
GstPadProbeReturn conformEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    FileKeeper &k = *static_cast<WriterBin *>(data)->keeper;
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && k.conformer.bytesOut() > 0) {
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        k.patching = true;
        k.patchOffset = segment->start;
        return GST_PAD_PROBE_DROP;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && k.patching && !k.failed) {
        k.headerFile.reset();
        const std::vector<uint8_t> header = k.conformer.finalHeader();
        PadRef peer = PadRef::Take(gst_pad_get_peer(pad));
        if (peer && !header.empty()) {
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_BYTES);
            gst_pad_send_event(peer.get(), gst_event_new_segment(&segment));
            gst_pad_chain(peer.get(), gst_buffer_new_memdup(header.data(), header.size()));
        }
    }
    return GST_PAD_PROBE_OK;
}

// Every buffer the muxer hands the file sink passes through the conformer.
GstPadProbeReturn conformBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<WriterBin *>(data);
    FileKeeper &k = *self->keeper;
    if (k.failed)
        return GST_PAD_PROBE_DROP; // the file is finished; nothing may follow it
    // What came before this buffer is on the disk (the sink writes unbuffered, in this thread).
    if (!publishFile(self, true))
        return GST_PAD_PROBE_DROP;
    GstBuffer *in = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!in || !gst_buffer_map(in, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    if (k.patching) {
        k.conformer.patch(k.patchOffset, map.data, map.size);
        k.patchOffset += map.size;
        gst_buffer_unmap(in, &map);
        return GST_PAD_PROBE_DROP;
    }
    updateHeader(k, self->fileLock);
    k.conformer.transform(map.data, map.size, k.scratch);
    gst_buffer_unmap(in, &map);
    GstBuffer *out = gst_buffer_new_memdup(k.scratch.data(), k.scratch.size());
    gst_buffer_copy_into(out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    gst_buffer_unref(in);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    checkFreeSpace(GST_ELEMENT(self), k);
    return GST_PAD_PROBE_OK;
}

} // namespace

struct AsfWriterBin::Impl {
    ElementRef bin;
    GstElement *mux = nullptr;  // owned by the bin
    GstElement *sink = nullptr; // owned by the bin
    WMProfileSettings profile;
    FileLock lock;

    struct Stream {
        GstElement *caps = nullptr;
        GstElement *encoder = nullptr;
        GstElement *normaliser = nullptr;
        const char *muxTemplate = nullptr;
        GstPad *ghost = nullptr; // owned by the bin
    };
    Stream video, audio;
    std::vector<Stream *> muxOrder; // the muxer numbers its streams in the order they were linked

    // Not streamable: the muxer writes the header first and, at end-of-stream, seeks back to fix
    // it with the duration and appends the index, so the file is seekable.
    void addMuxer()
    {
        ElementRef made = makeElement("asfmux", "asfmux");
        g_object_set(made.get(), "streamable", FALSE, "preroll", kMuxPrerollMs, "packet-size",
                     guint(kPacketSize - AsfConformer::kAddedPerPacket), nullptr);
        gst_bin_add(GST_BIN(bin.get()), made.get());
        mux = made.get();
        if (!gst_element_link(mux, sink))
            throw std::runtime_error("The ASF muxer could not be linked to the file sink.");
        auto *wb = reinterpret_cast<WriterBin *>(bin.get());
        PadRef muxOut = PadRef::Take(gst_element_get_static_pad(mux, "src"));
        gst_pad_add_probe(muxOut.get(), GST_PAD_PROBE_TYPE_BUFFER, conformBuffer, wb, nullptr);
        gst_pad_add_probe(muxOut.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, conformEvent, wb, nullptr);
    }

    void linkToMuxer(Stream &stream)
    {
        PadRef muxPad = PadRef::Take(gst_element_request_pad_simple(mux, stream.muxTemplate));
        PadRef out = PadRef::Take(gst_element_get_static_pad(stream.normaliser, "src"));
        if (!muxPad || gst_pad_link(out.get(), muxPad.get()) != GST_PAD_LINK_OK)
            throw std::runtime_error("The ASF muxer refused a stream.");
    }

    // The muxer keeps its counts and times across runs, so that a second run on one activation
    // would describe both; each run gets a muxer of its own. Called with the bin in READY.
    void replaceMuxer()
    {
        for (Stream *stream : muxOrder) {
            PadRef out = PadRef::Take(gst_element_get_static_pad(stream->normaliser, "src"));
            PadRef peer = PadRef::Take(gst_pad_get_peer(out.get()));
            if (peer) {
                gst_pad_unlink(out.get(), peer.get());
                gst_element_release_request_pad(mux, peer.get());
            }
        }
        gst_element_unlink(mux, sink);
        gst_element_set_state(mux, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(bin.get()), mux);
        addMuxer();
        for (Stream *stream : muxOrder)
            linkToMuxer(*stream);
        gst_element_set_state(mux, GST_STATE_READY);
    }
    FrameLimit frameLimit;
    MuxFeed videoFeed, audioFeed;
    VideoIntake intake;
    AudioIntake audioIntake;
    std::atomic<bool> abandon{false};

    Impl()
    {
        MuxFeed::Pair(videoFeed, audioFeed);
        intake.abandon = &abandon;
    }

    // The bin's own checks are strict: a change to NULL still under way counts as running.
    bool inNullState() const { return InNullState(bin.get(), false); }

    // What the file's header starts from for each stream: what the profile asks of the encoders,
    // and how it numbers, buffers and labels the streams.
    void keepPlan()
    {
        FileKeeper &k = *reinterpret_cast<WriterBin *>(bin.get())->keeper;
        k.plan.video = {uint32_t(profile.VideoBitrate), unsigned(profile.VideoStreamNumber),
                        uint32_t(profile.VideoBufferWindow), profile.VideoLanguage.toStdString()};
        k.plan.audio = {uint32_t(profile.AudioBitrate), unsigned(profile.AudioStreamNumber),
                        uint32_t(profile.AudioBufferWindow), profile.AudioLanguage.toStdString()};
        k.plan.avgTimePerFrame = uint64_t(std::max<int64_t>(profile.AvgTimePerFrame, 0));
    }

    void applyVideo()
    {
        if (!video.caps)
            return;
        CapsRef caps = CapsRef::Take(videoCaps(profile));
        g_object_set(video.caps, "caps", caps.get(), nullptr);
        frameLimit.setRate(profile.FpsNumerator(), profile.FpsDenominator());
        g_object_set(video.encoder, "bitrate", gint(profile.VideoBitrate), nullptr);
    }

    void applyAudio()
    {
        if (!audio.caps)
            return;
        CapsRef caps = CapsRef::Take(audioCaps(profile));
        g_object_set(audio.caps, "caps", caps.get(), nullptr);
        g_object_set(audio.encoder, "bitrate", gint(profile.AudioBitrate), nullptr);
        // The encoder's packets come one frame late; the sound it hands out is that much earlier.
        const guint64 delay = WmaDelay(profile.AudioSampleRate);
        audioIntake.delay = delay;
        PadRef encoded = PadRef::Take(gst_element_get_static_pad(audio.encoder, "src"));
        gst_pad_set_offset(encoded.get(), -gint64(delay));
    }

    // Builds a chain inside the bin, links its end to a new muxer pad and exposes its start.
    GstPad *buildChain(Stream &stream, const char *padName, const char *muxTemplate,
                       std::initializer_list<std::pair<const char *, const char *>> elements,
                       MuxFeed &feed, bool isVideo)
    {
        std::vector<ElementRef> chain;
        for (const auto &[factory, name] : elements)
            chain.push_back(makeElement(factory, (std::string(padName) + "_" + name).c_str()));
        for (const ElementRef &e : chain)
            gst_bin_add(GST_BIN(bin.get()), e.get());
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            gst_element_link(chain[i].get(), chain[i + 1].get());

        GstElement *queue = chain.front().get();
        if (isVideo)
            g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", kVideoQueueBytes,
                         "max-size-time", kVideoQueueTime, nullptr);
        else
            g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                         kQueueTime, nullptr);
        {
            PadRef queued = PadRef::Take(gst_element_get_static_pad(queue, "src"));
            const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                               | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
            if (isVideo)
                gst_pad_add_probe(queued.get(), types, intakeProbe, &intake, nullptr);
            else
                gst_pad_add_probe(queued.get(), types, dropWhenAbandoned, &abandon, nullptr);
        }
        // The encoders stamp their output in a segment the muxer does not read (libav's video
        // encoders offset it by 1000 hours); running time from 0 is what the file needs.
        GstElement *normaliser = chain.back().get();
        g_object_set(normaliser, "single-segment", TRUE, "silent", TRUE, nullptr);
        stream.caps = chain[chain.size() - 3].get();
        stream.encoder = chain[chain.size() - 2].get();

        stream.normaliser = normaliser;
        stream.muxTemplate = muxTemplate;
        linkToMuxer(stream);
        muxOrder.push_back(&stream);
        PadRef out = PadRef::Take(gst_element_get_static_pad(normaliser, "src"));
        gst_pad_add_probe(out.get(),
                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                          | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          feedMux, &feed, nullptr);

        PadRef in = PadRef::Take(gst_element_get_static_pad(queue, "sink"));
        GstPad *ghost = gst_ghost_pad_new(padName, in.get());
        gst_element_add_pad(bin.get(), ghost); // takes the floating reference

        if (!inNullState()) {
            for (const ElementRef &e : chain)
                gst_element_sync_state_with_parent(e.get());
            gst_pad_set_active(ghost, TRUE);
        }
        stream.ghost = ghost;
        return ghost;
    }
};

AsfWriterBin::AsfWriterBin(const std::string &name) : d(std::make_unique<Impl>())
{
    // Should a step throw, the unique_ptr lets the half-built Impl go.
    if (!RegisterWmv2Encoder())
        throw std::runtime_error("The WMV2 encoder could not be registered.");
    d->bin = ElementRef::Take(GST_ELEMENT(g_object_new(tessaline_writer_bin_get_type(), "name",
                                                       name.empty() ? nullptr : name.c_str(), nullptr)));
    {
        ElementRef sink = makeElement("filesink", "filesink");
        gst_bin_add(GST_BIN(d->bin.get()), sink.get());
        d->sink = sink.get();
    }
    // Written through as it comes, so a recording cut off still holds all but the last packet.
    g_object_set(d->sink, "buffer-mode", 2 /* unbuffered */, "sync", FALSE,
                 nullptr);
    gst_element_set_locked_state(d->sink, TRUE);
    auto *wb = reinterpret_cast<WriterBin *>(d->bin.get());
    wb->fileSink = d->sink;
    d->addMuxer();
    wb->keeper->freshMuxer = [impl = d.get()] { impl->replaceMuxer(); };
    wb->fileLock = &d->lock;
    d->profile = defaultProfile();
    d->keepPlan();
}

AsfWriterBin::~AsfWriterBin()
{
    if (d->bin) {
        auto *wb = reinterpret_cast<WriterBin *>(d->bin.get());
        wb->keeper->freshMuxer = nullptr;
        // A parent may keep the bin past this object; it must not reach the lock that goes with it.
        wb->fileLock = nullptr;
    }
}

GstElement *AsfWriterBin::element() const
{
    return d->bin.get();
}

void AsfWriterBin::configure(const WMProfileSettings &profile)
{
    const WMProfileSettings s = clamped(profile);
    if (!d->inNullState())
        throw std::logic_error("The writer cannot change its profile while it runs.");
    d->profile = s;
    d->keepPlan();
    d->applyVideo();
    d->applyAudio();
}

const WMProfileSettings &AsfWriterBin::profile() const
{
    return d->profile;
}

void AsfWriterBin::setFileName(const std::string &utf8Path)
{
    if (!d->inNullState())
        throw std::logic_error("The writer cannot change its file while it runs.");
    g_object_set(d->sink, "location", utf8Path.c_str(), nullptr);
}

GstPad *AsfWriterBin::requestVideoPad()
{
    if (d->video.ghost)
        return d->video.ghost;
    GstPad *pad = d->buildChain(d->video, "video", "video_%u",
                                {{"queue", "queue"},
                                 {"videoconvert", "convert"},
                                 {"videoscale", "scale"},
                                 {"identity", "limit"},
                                 {"capsfilter", "caps"},
                                 {kWmv2EncoderName, "encoder"},
                                 {"identity", "normaliser"}},
                                d->videoFeed, true);
    if (ElementRef limit = ElementRef::Take(gst_bin_get_by_name(GST_BIN(d->bin.get()), "video_limit"))) {
        g_object_set(limit.get(), "silent", TRUE, nullptr);
        PadRef in = PadRef::Take(gst_element_get_static_pad(limit.get(), "sink"));
        PadRef out = PadRef::Take(gst_element_get_static_pad(limit.get(), "src"));
        gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, limitFrames, &d->frameLimit, nullptr);
        gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, limitRate, &d->frameLimit, nullptr);
    }
    d->applyVideo();
    return pad;
}

GstPad *AsfWriterBin::requestAudioPad()
{
    if (d->audio.ghost)
        return d->audio.ghost;
    GstPad *pad = d->buildChain(d->audio, "audio", "audio_%u",
                                {{"queue", "queue"},
                                 {"audiobuffersplit", "split"},
                                 {"audioconvert", "convert"},
                                 {"audioresample", "resample"},
                                 {"capsfilter", "caps"},
                                 {"avenc_wmav2", "encoder"},
                                 {"identity", "normaliser"}},
                                d->audioFeed, false);
    // libav's WMA encoder crashes on a frame that it is handed from inside a longer buffer (a
    // microphone's 100 ms buffers, or a gap filled with silence); in buffers of 20 ms each frame is
    // put together afresh. The sound is one unbroken run by then, so the split neither waits nor
    // fills.
    if (ElementRef split = ElementRef::Take(gst_bin_get_by_name(GST_BIN(d->bin.get()), "audio_split")))
        gst_util_set_object_arg(G_OBJECT(split.get()), "output-buffer-duration", "1/50");
    if (ElementRef queue = ElementRef::Take(gst_bin_get_by_name(GST_BIN(d->bin.get()), "audio_queue"))) {
        d->audioIntake.bin = d->bin.get();
        PadRef in = PadRef::Take(gst_element_get_static_pad(queue.get(), "sink"));
        gst_pad_add_probe(in.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          audioIntakeProbe, &d->audioIntake, nullptr);
    }
    d->applyAudio();
    return pad;
}

guint64 AsfWriterBin::videoFramesMuxed() const
{
    return d->videoFeed.buffers();
}

guint64 AsfWriterBin::audioBuffersMuxed() const
{
    return d->audioFeed.buffers();
}

guint64 AsfWriterBin::videoFramesLost(GstClockTime until) const
{
    std::lock_guard<std::mutex> lock(d->intake.mutex);
    return d->intake.lost.lost(until);
}

TRecordedFile AsfWriterBin::recordedFile() const
{
    return reinterpret_cast<WriterBin *>(d->bin.get())->keeper->outcome.load();
}

void AsfWriterBin::abandonQueued()
{
    d->abandon = true;
}

} // namespace media
