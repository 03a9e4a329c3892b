// The writer bin: raw video and audio in, an indexed ASF file (WMV2 + WMA v2) out.
//
//   video: queue ! videoconvert ! videoscale ! videorate ! capsfilter ! tessalinewmv2enc ! identity ─┐
//   audio: queue ! audioconvert ! audioresample ! capsfilter ! avenc_wmav2 ! identity ───────────────┤
//                                                                                        asfmux ! filesink

#include "AsfWriterBin.h"

#include "FileLock.h"
#include "GstHandle.h"
#include "WmvEncoder.h"

#include <algorithm>
#include <atomic>
#include <memory>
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
constexpr guint64 kQueueTime = 2 * GST_SECOND;

GstElement *makeElement(const char *factory, const char *name)
{
    GstElement *e = gst_element_factory_make(factory, name);
    if (!e)
        throw std::runtime_error(std::string("The media element \"") + factory
                                 + "\" is not available.");
    return e;
}

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    auto *n = static_cast<std::atomic<guint64> *>(counter);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        n->fetch_add(1, std::memory_order_relaxed);
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n->fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)),
                     std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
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
    FileLock *fileLock;   // owned by AsfWriterBin; held from READY -> PAUSED until back in NULL
};
struct WriterBinClass {
    GstBinClass parentClass;
};
GType tessaline_writer_bin_get_type();
G_DEFINE_TYPE(WriterBin, tessaline_writer_bin, GST_TYPE_BIN)

// Takes the target for this writer before the sink opens (and truncates) it. A target another
// writer holds, or one that is not a regular file, fails the start with a message naming it and
// the file as it was. Other open failures are left to the sink, which reports them itself.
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
    switch (self->fileLock->acquire(path.get(), reason)) {
    case FileLock::Result::Locked:
    case FileLock::Result::OpenFailed:
        return true;
    case FileLock::Result::InUse:
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                          ("「%s」は別の録画が書き込み中のため、録画できません。別のファイル名を選んでください。",
                           path.get()),
                          (nullptr));
        return false;
    case FileLock::Result::NotRegular:
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                          ("「%s」は通常のファイルではない（パイプやデバイスなど）ため、録画先にできません。",
                           path.get()),
                          (nullptr));
        return false;
    }
    return false;
}

GstStateChangeReturn writerBinChangeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<WriterBin *>(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->fileSink) {
        if (!lockTarget(self))
            return GST_STATE_CHANGE_FAILURE;
        gst_element_set_locked_state(self->fileSink, FALSE);
        // Opens the file; a failure has been posted on the bus with the file's name.
        if (gst_element_set_state(self->fileSink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(self->fileSink, GST_STATE_NULL);
            gst_element_set_locked_state(self->fileSink, TRUE);
            if (self->fileLock)
                self->fileLock->release();
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tessaline_writer_bin_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->fileSink) {
        gst_element_set_state(self->fileSink, GST_STATE_NULL);
        gst_element_set_locked_state(self->fileSink, TRUE);
        // The sink has closed the file: it is finished, and another writer may have it.
        if (self->fileLock)
            self->fileLock->release();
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
    self->fileLock = nullptr;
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
        GstPad *ghost = nullptr; // owned by the bin
    };
    Stream video, audio;
    std::atomic<guint64> videoFrames{0};
    std::atomic<guint64> audioBuffers{0};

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
                       std::atomic<guint64> &counter)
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
        g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                     kQueueTime, nullptr);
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
                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          countBuffer, &counter, nullptr);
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
        reinterpret_cast<WriterBin *>(d->bin.get())->fileLock = &d->lock;
        d->profile = defaultProfile();
    } catch (...) {
        delete d;
        throw;
    }
}

AsfWriterBin::~AsfWriterBin()
{
    // A parent may keep the bin past this object; it must not reach the lock that goes with it.
    reinterpret_cast<WriterBin *>(d->bin.get())->fileLock = nullptr;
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
                                d->videoFrames);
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
                                d->audioBuffers);
    d->applyAudio();
    return pad;
}

guint64 AsfWriterBin::videoFramesMuxed() const
{
    return d->videoFrames.load(std::memory_order_relaxed);
}

guint64 AsfWriterBin::audioBuffersMuxed() const
{
    return d->audioBuffers.load(std::memory_order_relaxed);
}

} // namespace media
