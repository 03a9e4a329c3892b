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

#include "media/detail/AsfConformer.h"
#include "media/detail/FileLock.h"
#include "media/detail/GstHandle.h"
#include "media/detail/WmvEncoder.h"
#include "media/detail/WriterFileBin.h"
#include "media/detail/WriterProbes.h"
#include "records/FrameFormat.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

GstCaps *audioCaps(const WMProfileSettings &s)
{
    // The encoder takes interleaved 32-bit float only.
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, s.AudioSampleRate,
                               "channels", G_TYPE_INT, s.AudioChannels, nullptr);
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

AsfWriterBin::AsfWriterBin(const std::string &name, std::shared_ptr<TargetFile> target) : d(std::make_unique<Impl>())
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
    wb->keeper->target = target ? std::move(target) : std::make_shared<TargetFile>();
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
    reinterpret_cast<WriterBin *>(d->bin.get())->keeper->target->setName(QString::fromStdString(utf8Path));
}

QString AsfWriterBin::runFile() const
{
    const FileKeeper &k = *reinterpret_cast<WriterBin *>(d->bin.get())->keeper;
    std::lock_guard<std::mutex> lock(k.locationLock);
    return QString::fromStdString(k.location);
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
    guint64 dropped = 0;
    if (d->video.encoder && g_object_class_find_property(G_OBJECT_GET_CLASS(d->video.encoder), "dropped-frames"))
        g_object_get(d->video.encoder, "dropped-frames", &dropped, nullptr);
    std::lock_guard<std::mutex> lock(d->intake.mutex);
    return d->intake.lost.lost(until) + dropped;
}

TRecordedFile AsfWriterBin::recordedFile() const
{
    return reinterpret_cast<WriterBin *>(d->bin.get())->keeper->outcome.load();
}

void AsfWriterBin::abandonQueued()
{
    d->abandon = true;
    // The encoder's own backlog too: its instances finish only the pictures they have begun.
    if (d->video.encoder && g_object_class_find_property(G_OBJECT_GET_CLASS(d->video.encoder), "abandon-queued"))
        g_object_set(d->video.encoder, "abandon-queued", TRUE, nullptr);
}

} // namespace media
