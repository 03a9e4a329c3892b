// The writer bin: raw video and audio in, an indexed ASF file (WMV2 + WMA v2) out.
//
//   video: queue ! videoconvert ! videoscale ! videorate ! capsfilter ! tessalinewmv2enc ! identity ─┐
//   audio: queue ! audioconvert ! audioresample ! capsfilter ! avenc_wmav2 ! identity ───────────────┤
//                                                                                        asfmux ! filesink

#include "AsfWriterBin.h"

#include "GstHandle.h"
#include "WmvEncoder.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace media {

namespace {

// avenc_wmav2 refuses anything below this; a profile asking less is encoded at it.
constexpr int32_t kWmaMinBitrate = 24000;
constexpr int32_t kWmaMaxBitrate = 384000;
constexpr int32_t kWmvMinBitrate = 1000;

// Short enough that a recording of a second or two is not shorter than it (the muxer warns then),
// long enough for a player to buffer a packet or two of each stream.
constexpr guint64 kMuxPrerollMs = 500;

// Raw frames waiting for the encoder: enough for a stall of the encoder thread, bounded in time.
// Video is bounded in bytes as well (a 1080p frame is 3 MB) and kept short, so that what is queued
// at Stop is encoded quickly; the graph's leaky queue in front of it absorbs longer stalls.
constexpr guint64 kQueueTime = 2 * GST_SECOND;
constexpr guint64 kVideoQueueTime = 300 * GST_MSECOND;
constexpr guint kVideoQueueBytes = 12u << 20;

GstElement *makeElement(const char *factory, const char *name)
{
    GstElement *e = gst_element_factory_make(factory, name);
    if (!e)
        throw std::runtime_error(std::string("The media element \"") + factory
                                 + "\" is not available.");
    return e;
}

// What one stream hands to the muxer: counted, and cut at the end of the other stream once that
// one has ended, so that both streams end together in the file (a starved camera or a lost device
// ends the video early; the file is then as long as its pictures, and the loss is reported).
struct MuxFeed {
    std::atomic<guint64> buffers{0};
    std::atomic<GstClockTime> last{GST_CLOCK_TIME_NONE}; // end of the last buffer passed on
    std::atomic<GstClockTime> end{GST_CLOCK_TIME_NONE};  // the stream's end, once it has ended
    MuxFeed *other = nullptr;
};

GstPadProbeReturn feedMux(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *feed = static_cast<MuxFeed *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime pts = GST_BUFFER_PTS(buf);
        const GstClockTime otherEnd = feed->other ? feed->other->end.load() : GST_CLOCK_TIME_NONE;
        // The normaliser has put timestamps in running time: comparable across the streams.
        if (GST_CLOCK_TIME_IS_VALID(otherEnd) && GST_CLOCK_TIME_IS_VALID(pts) && pts >= otherEnd)
            return GST_PAD_PROBE_DROP;
        feed->buffers.fetch_add(1, std::memory_order_relaxed);
        if (GST_CLOCK_TIME_IS_VALID(pts))
            feed->last = pts + (GST_BUFFER_DURATION_IS_VALID(buf) ? GST_BUFFER_DURATION(buf) : 0);
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        feed->buffers.fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)),
                                std::memory_order_relaxed);
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START) {
            feed->last = GST_CLOCK_TIME_NONE;
            feed->end = GST_CLOCK_TIME_NONE;
        } else if (GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
            feed->end = feed->last.load();
        }
    }
    return GST_PAD_PROBE_OK;
}

// Frames on their way from the queue to the encoder. Gaps in the camera's timestamps (frames the
// device or a queue in front of the writer dropped) are counted as lost frames.
struct VideoIntake {
    std::mutex mutex;
    GstSegment segment;
    GstClockTime frame = GST_CLOCK_TIME_NONE; // nominal frame duration from the camera's rate
    GstClockTime last = GST_CLOCK_TIME_NONE;  // running time of the last frame passed on
    guint64 lost = 0;
    std::atomic<bool> *abandon = nullptr;

    VideoIntake() { gst_segment_init(&segment, GST_FORMAT_TIME); }

    // Frames that should have followed one at `from` before `to`, at the nominal rate.
    guint64 missingBetween(GstClockTime from, GstClockTime to) const
    {
        if (!GST_CLOCK_TIME_IS_VALID(frame) || frame == 0 || !GST_CLOCK_TIME_IS_VALID(from)
            || !GST_CLOCK_TIME_IS_VALID(to) || to <= from + frame * 3 / 2)
            return 0;
        return (to - from + frame / 2) / frame - 1;
    }
};

GstPadProbeReturn intakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *in = static_cast<VideoIntake *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        if (in->abandon->load())
            return GST_PAD_PROBE_DROP;
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(in->mutex);
        const GstClockTime rt = gst_segment_to_running_time(&in->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
        if (!GST_CLOCK_TIME_IS_VALID(rt))
            return GST_PAD_PROBE_OK;
        in->lost += in->missingBetween(in->last, rt);
        if (!GST_CLOCK_TIME_IS_VALID(in->last) || rt > in->last)
            in->last = rt;
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        return in->abandon->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    std::lock_guard<std::mutex> lock(in->mutex);
    switch (GST_EVENT_TYPE(ev)) {
    case GST_EVENT_STREAM_START:
        in->last = GST_CLOCK_TIME_NONE;
        in->lost = 0;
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
        in->frame = st && gst_structure_get_fraction(st, "framerate", &n, &d) && n > 0 && d > 0
                        ? gst_util_uint64_scale_int(GST_SECOND, d, n)
                        : GST_CLOCK_TIME_NONE;
        break;
    }
    default:
        break;
    }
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
    if (s.Width <= 0 || s.Height <= 0 || s.Width % 2 || s.Height % 2 || s.Width > 4096
        || s.Height > 4096)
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

GstCaps *videoCaps(const WMProfileSettings &s)
{
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                               s.Width, "height", G_TYPE_INT, s.Height, "framerate",
                               GST_TYPE_FRACTION, s.FpsNumerator(), s.FpsDenominator(),
                               "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

GstCaps *audioCaps(const WMProfileSettings &s)
{
    // The encoder takes interleaved 32-bit float only.
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, s.AudioSampleRate,
                               "channels", G_TYPE_INT, s.AudioChannels, nullptr);
}

// The file sink opens its file on NULL -> READY, but activation and media-type listings take the
// graph to READY without recording. So the sink is kept out of the bin's state changes until the
// bin goes READY -> PAUSED, and locked out again once it is back in NULL.
struct WriterBin {
    GstBin parent;
    GstElement *fileSink; // owned by the bin
};
struct WriterBinClass {
    GstBinClass parentClass;
};
GType tessaline_writer_bin_get_type();
G_DEFINE_TYPE(WriterBin, tessaline_writer_bin, GST_TYPE_BIN)

GstStateChangeReturn writerBinChangeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<WriterBin *>(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->fileSink) {
        gst_element_set_locked_state(self->fileSink, FALSE);
        // Opens the file; a failure has been posted on the bus with the file's name.
        if (gst_element_set_state(self->fileSink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(self->fileSink, GST_STATE_NULL);
            gst_element_set_locked_state(self->fileSink, TRUE);
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tessaline_writer_bin_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->fileSink) {
        gst_element_set_state(self->fileSink, GST_STATE_NULL);
        gst_element_set_locked_state(self->fileSink, TRUE);
    }
    return ret;
}

void tessaline_writer_bin_class_init(WriterBinClass *klass)
{
    GST_ELEMENT_CLASS(klass)->change_state = writerBinChangeState;
}

void tessaline_writer_bin_init(WriterBin *self)
{
    self->fileSink = nullptr;
}

} // namespace

struct AsfWriterBin::Impl {
    ElementRef bin;
    GstElement *mux = nullptr;  // owned by the bin
    GstElement *sink = nullptr; // owned by the bin
    WMProfileSettings profile;

    struct Stream {
        GstElement *caps = nullptr;
        GstElement *encoder = nullptr;
        GstPad *ghost = nullptr; // owned by the bin
    };
    Stream video, audio;
    MuxFeed videoFeed, audioFeed;
    VideoIntake intake;
    std::atomic<bool> abandon{false};

    Impl()
    {
        videoFeed.other = &audioFeed;
        audioFeed.other = &videoFeed;
        intake.abandon = &abandon;
    }

    bool inNullState() const
    {
        GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(bin.get(), &current, &pending, 0);
        return current == GST_STATE_NULL && pending == GST_STATE_VOID_PENDING;
    }

    void applyVideo()
    {
        if (!video.caps)
            return;
        CapsRef caps = CapsRef::Take(videoCaps(profile));
        g_object_set(video.caps, "caps", caps.get(), nullptr);
        g_object_set(video.encoder, "bitrate", gint(profile.VideoBitrate), nullptr);
    }

    void applyAudio()
    {
        if (!audio.caps)
            return;
        CapsRef caps = CapsRef::Take(audioCaps(profile));
        g_object_set(audio.caps, "caps", caps.get(), nullptr);
        g_object_set(audio.encoder, "bitrate", gint(profile.AudioBitrate), nullptr);
    }

    // Builds a chain inside the bin, links its end to a new muxer pad and exposes its start.
    GstPad *buildChain(Stream &stream, const char *padName, const char *muxTemplate,
                       std::initializer_list<std::pair<const char *, const char *>> elements,
                       MuxFeed &feed, bool isVideo)
    {
        std::vector<GstElement *> chain;
        for (const auto &[factory, name] : elements) {
            GstElement *e = nullptr;
            try {
                e = makeElement(factory, (std::string(padName) + "_" + name).c_str());
            } catch (...) {
                for (GstElement *made : chain)
                    gst_object_unref(made);
                throw;
            }
            chain.push_back(GST_ELEMENT(gst_object_ref_sink(e)));
        }
        for (GstElement *e : chain)
            gst_bin_add(GST_BIN(bin.get()), e);
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            gst_element_link(chain[i], chain[i + 1]);

        GstElement *queue = chain.front();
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
        GstElement *normaliser = chain.back();
        g_object_set(normaliser, "single-segment", TRUE, "silent", TRUE, nullptr);
        stream.caps = chain[chain.size() - 3];
        stream.encoder = chain[chain.size() - 2];

        GstPad *muxPad = gst_element_request_pad_simple(mux, muxTemplate);
        PadRef out = PadRef::Take(gst_element_get_static_pad(normaliser, "src"));
        if (!muxPad || gst_pad_link(out.get(), muxPad) != GST_PAD_LINK_OK) {
            if (muxPad)
                gst_object_unref(muxPad);
            throw std::runtime_error("The ASF muxer refused a stream.");
        }
        gst_pad_add_probe(out.get(),
                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                          | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          feedMux, &feed, nullptr);
        gst_object_unref(muxPad);

        PadRef in = PadRef::Take(gst_element_get_static_pad(queue, "sink"));
        GstPad *ghost = gst_ghost_pad_new(padName, in.get());
        gst_element_add_pad(bin.get(), ghost); // takes the floating reference
        for (GstElement *e : chain)
            gst_object_unref(e); // the bin holds them now

        if (!inNullState()) {
            for (GstElement *e : chain)
                gst_element_sync_state_with_parent(e);
            gst_pad_set_active(ghost, TRUE);
        }
        stream.ghost = ghost;
        return ghost;
    }
};

AsfWriterBin::AsfWriterBin() : d(new Impl)
{
    try {
        if (!RegisterWmv2Encoder())
            throw std::runtime_error("The WMV2 encoder could not be registered.");
        d->bin = ElementRef::Take(
            GST_ELEMENT(g_object_new(tessaline_writer_bin_get_type(), "name", "ASFWriter1", nullptr)));
        d->mux = makeElement("asfmux", "asfmux");
        d->sink = makeElement("filesink", "filesink");
        gst_bin_add_many(GST_BIN(d->bin.get()), d->mux, d->sink, nullptr);
        if (!gst_element_link(d->mux, d->sink))
            throw std::runtime_error("The ASF muxer could not be linked to the file sink.");
        // Not streamable: the muxer writes the header first and, at end-of-stream, seeks back to
        // rewrite it with the duration and appends the index, so the file is seekable.
        g_object_set(d->mux, "streamable", FALSE, "preroll", kMuxPrerollMs, nullptr);
        // Written through as it comes, so a recording cut off still holds all but the last packet.
        g_object_set(d->sink, "buffer-mode", 2 /* unbuffered */, "sync", FALSE,
                     nullptr);
        gst_element_set_locked_state(d->sink, TRUE);
        reinterpret_cast<WriterBin *>(d->bin.get())->fileSink = d->sink;
        d->profile = defaultProfile();
    } catch (...) {
        delete d;
        throw;
    }
}

AsfWriterBin::~AsfWriterBin()
{
    delete d;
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
                                 {"videorate", "rate"},
                                 {"capsfilter", "caps"},
                                 {kWmv2EncoderName, "encoder"},
                                 {"identity", "normaliser"}},
                                d->videoFeed, true);
    d->applyVideo();
    return pad;
}

GstPad *AsfWriterBin::requestAudioPad()
{
    if (d->audio.ghost)
        return d->audio.ghost;
    GstPad *pad = d->buildChain(d->audio, "audio", "audio_%u",
                                {{"queue", "queue"},
                                 {"audioconvert", "convert"},
                                 {"audioresample", "resample"},
                                 {"capsfilter", "caps"},
                                 {"avenc_wmav2", "encoder"},
                                 {"identity", "normaliser"}},
                                d->audioFeed, false);
    d->applyAudio();
    return pad;
}

guint64 AsfWriterBin::videoFramesMuxed() const
{
    return d->videoFeed.buffers.load(std::memory_order_relaxed);
}

guint64 AsfWriterBin::audioBuffersMuxed() const
{
    return d->audioFeed.buffers.load(std::memory_order_relaxed);
}

guint64 AsfWriterBin::videoFramesLost(GstClockTime until) const
{
    std::lock_guard<std::mutex> lock(d->intake.mutex);
    return d->intake.lost + d->intake.missingBetween(d->intake.last, until);
}

void AsfWriterBin::abandonQueued()
{
    d->abandon = true;
}

} // namespace media
