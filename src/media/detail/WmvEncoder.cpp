// SPDX-License-Identifier: GPL-2.0-or-later
// A GstVideoEncoder that encodes I420 frames to WMV2 with libavcodec, with a time base of one frame
// so that the codec's rate control really aims at the requested bitrate.
//
// libavcodec's WMV2 encoder runs on one thread, which a 4K picture keeps busy. A key frame starts
// every second and every other picture refers only to the one before it, so each one-second group
// stands on its own: for large pictures several instances with identical settings (and so
// identical codec data) take whole groups in turn, each on a thread of its own, and the packets
// are handed on in the order the frames came. Small pictures are encoded by one instance on the
// streaming thread.

#include "media/detail/WmvEncoder.h"

#include "records/FrameFormat.h"

#include <gst/gst.h>
#include <gst/video/video.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#ifdef __linux__
#include <pthread.h>
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(tessaline_wmv2enc_debug);
#define GST_CAT_DEFAULT tessaline_wmv2enc_debug

namespace {

constexpr int kDefaultBitrate = 200000;

// What one encoder instance is given to do: a 1920 x 1080 camera at 30 frames a second takes about
// a quarter of a core, which leaves it room for key frames, busier scenes and other programs.
// Larger pictures are shared out to more instances, whole one-second groups each.
constexpr gint64 kPixelsPerSecondPerInstance = gint64(1920) * 1080 * 30;
constexpr int kMaxInstances = 8;
// Pictures handed to the instances and not yet encoded: at most a second's worth and this many
// bytes. Beyond that the streaming thread waits, the queues in front of the encoder fill (a 4K
// camera's backlog waits there compressed), and the frames they drop are counted as lost, instead
// of memory growing and Stop waiting for seconds. Most of a second of 4K pictures (26 of 12.4 MB)
// fits: on a noisy picture the rate control spends much of a group's bits on its first pictures,
// which then wait for their instance while the rest arrive, and the previous group's instance
// still has its last pictures. A 4K recording of a noisy picture at 42 Mbit/s grew by about 420 MB.
constexpr gsize kMaxPendingBytes = gsize(320) << 20;
// The instance taking the current group is held to this much work, so that Stop, which waits for
// it, stays short: frames go on to it only while what it has queued costs less. The work is what
// such pictures cost on the processor (the time an instance needs once it has a core to itself, as
// at Stop when the decoders have ended; time on the clock would count the turns the other threads
// take meanwhile), by their place in their group: the rate control spends a group's bits unevenly,
// and on a noisy picture the key frame and the first pictures after it cost two or three times the
// rest. The other instances only work off what they have, and are not waited for: holding the
// stream for them would leave the current one idle, and a 4K second of noise costs one instance
// more than a second, so that two groups are always in flight.
constexpr gint64 kMaxBacklogUs = 900 * 1000;
// Places in a group whose cost is kept apart (a longer group's later pictures count as its last).
constexpr size_t kMaxCostPlaces = 256;

// Processor time of the calling thread, in microseconds; the clock where the platform has none.
gint64 threadCpuUs()
{
#ifdef __linux__
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        return gint64(ts.tv_sec) * G_USEC_PER_SEC + ts.tv_nsec / 1000;
#endif
    return g_get_monotonic_time();
}

// A mapped input picture that libavcodec holds by reference.
struct MappedFrame {
    GstVideoFrame vframe;
    static void release(void *opaque, uint8_t *)
    {
        auto *m = static_cast<MappedFrame *>(opaque);
        gst_video_frame_unmap(&m->vframe);
        delete m;
    }
};

// One picture on its way through an instance. The streaming thread hands frames on in the order
// they came; `done` is set (under the encoder's lock) once the packet is in `packet`.
struct Job {
    GstVideoCodecFrame *frame = nullptr; // owned reference
    MappedFrame *mapped = nullptr;       // until handed to libavcodec
    gsize bytes = 0;                     // size of the raw picture
    bool key = false;                    // first picture of a group: encoded as a key frame
    size_t place = 0;                    // its place in its group (0: the key frame)
    bool done = false;
    bool sync = false;                   // the packet is a key frame
    GstBuffer *packet = nullptr;         // the encoded picture (owned); none: dropped
    int error = 0;                       // libavcodec's error, or 1 for a picture that could not be read
};

// Settings every instance is opened with; identical settings give identical codec data.
struct CodecSettings {
    int width = 0, height = 0, fpsN = 0, fpsD = 0;
    gint bitrate = kDefaultBitrate;
    gint quantizer = 0;
};

// One libavcodec WMV2 encoder. Its time base is one frame, and the frames it is given are numbered
// one after the other, so that its rate control spends the bitrate over the frames it encodes,
// whichever groups they belong to.
struct Codec {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    gint64 nextPts = 0;

    ~Codec() { close(); }

    void close()
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    bool open(GstObject *owner, const CodecSettings &s)
    {
        close();
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
        if (!codec) {
            GST_ERROR_OBJECT(owner, "libavcodec has no WMV2 encoder");
            return false;
        }
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!ctx || !frame || !packet) {
            close();
            return false;
        }
        AVCodecContext *c = ctx;
        c->width = s.width;
        c->height = s.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick per frame: what the rate control divides the bitrate by.
        c->time_base = AVRational{s.fpsD, s.fpsN};
        c->framerate = AVRational{s.fpsN, s.fpsD};
        c->sample_aspect_ratio = AVRational{1, 1};
        c->bit_rate = s.bitrate;
        // A key frame every second keeps seeking in the file precise (each group's first picture
        // is also asked for as one, so that groups can be encoded by separate instances).
        c->gop_size = std::max(1, (s.fpsN + s.fpsD / 2) / s.fpsD);
        c->max_b_frames = 0;
        c->thread_count = 1;
        // libavcodec's default tolerance (4 Mbit) lets the rate control wander far off low targets;
        // a quarter second's worth keeps the average within a few percent (never below what one frame
        // may take, which the codec refuses).
        c->bit_rate_tolerance = int(std::min<int64_t>(
            INT32_MAX, std::max<int64_t>(c->bit_rate / 4, 2 * c->bit_rate * s.fpsD / s.fpsN + 1)));
        if (s.quantizer > 0) {
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->global_quality = FF_QP2LAMBDA * s.quantizer;
        }
        if (avcodec_open2(c, codec, nullptr) < 0) {
            GST_ERROR_OBJECT(owner, "could not open the WMV2 encoder for %dx%d", c->width, c->height);
            close();
            return false;
        }
        nextPts = 0;
        return true;
    }

    // Takes every packet libavcodec has ready; the first is the picture's (WMV2 has no delay,
    // so a picture's packet comes as soon as it is sent).
    int receive(Job *job)
    {
        for (;;) {
            const int r = avcodec_receive_packet(ctx, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
            if (!job->packet) {
                job->packet = gst_buffer_new_memdup(packet->data, gsize(packet->size));
                job->sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            }
            av_packet_unref(packet);
        }
    }

    // Encodes one picture; its packet (WMV2 gives one per picture, at once) goes to the job.
    // Returns 0 or libavcodec's error.
    int encode(Job *job)
    {
        MappedFrame *mapped = job->mapped;
        job->mapped = nullptr;
        AVFrame *f = frame;
        av_frame_unref(f);
        f->buf[0] = av_buffer_create(static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->vframe, 0)),
                                     GST_VIDEO_FRAME_SIZE(&mapped->vframe), &MappedFrame::release, mapped,
                                     AV_BUFFER_FLAG_READONLY);
        if (!f->buf[0]) {
            MappedFrame::release(mapped, nullptr);
            return AVERROR(ENOMEM);
        }
        f->format = AV_PIX_FMT_YUV420P;
        f->width = ctx->width;
        f->height = ctx->height;
        for (int i = 0; i < 3; ++i) {
            f->data[i] = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->vframe, i));
            f->linesize[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->vframe, i);
        }
        f->pts = nextPts++;
        f->quality = ctx->global_quality;
        f->pict_type = job->key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int r = avcodec_send_frame(ctx, f);
        av_frame_unref(f);
        return r < 0 ? r : receive(job);
    }
};

// Where the groups start: a key frame at the first frame at or past each whole second of the
// stream's time, whatever frames were lost in front of the encoder, so that a group never covers
// more than a second (a camera that drops frames gives groups of fewer frames, a second with no
// frame at all none). The seconds are counted from the first frame (and from a key frame asked
// for), to within half a frame, so that a camera's jitter does not push a key frame on to the frame
// after. Frames without a time are counted instead.
struct GroupClock {
    GstClockTime next = GST_CLOCK_TIME_NONE; // time at which the next group starts
    GstClockTime halfFrame = 0;
    guint64 inGroup = 0; // frames in the current group
    guint64 groupSize = 1;

    void reset(int fpsN, int fpsD, int frames)
    {
        next = GST_CLOCK_TIME_NONE;
        halfFrame = gst_util_uint64_scale(GST_SECOND / 2, guint64(fpsD), guint64(fpsN));
        inGroup = 0;
        groupSize = guint64(std::max(1, frames));
    }

    // Whether the frame at `pts` starts a group; `forced` starts one there in any case.
    bool starts(GstClockTime pts, bool forced)
    {
        bool start = forced || inGroup == 0;
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            const GstClockTime at = pts + halfFrame;
            if (start || !GST_CLOCK_TIME_IS_VALID(next)) {
                start = true;
                next = pts + GST_SECOND;
            } else if (at >= next) {
                start = true;
                next += (at - next) / GST_SECOND * GST_SECOND + GST_SECOND;
            }
        } else if (inGroup >= groupSize) {
            start = true;
        }
        inGroup = start ? 1 : inGroup + 1;
        return start;
    }
};

struct TessalineWmv2Enc;

// An instance of its own thread, for pictures too large for one: it encodes the groups given to it,
// one picture after the other.
struct Instance {
    Codec codec;
    std::thread thread;
    std::deque<Job *> queue; // guarded by the encoder's lock
    guint64 encoded = 0; // guarded by the encoder's lock
};

struct TessalineWmv2Enc {
    GstVideoEncoder parent;
    gint bitrate;
    gint quantizer;  // 0: rate control at `bitrate`; 2..31: a fixed quantiser (to measure the codec's range)
    gint instancesAsked; // 0: as many as the frame size needs
    GstVideoCodecState *inputState;
    CodecSettings settings;

    // With one instance the streaming thread encodes itself (`single`); with more, each has a thread.
    Codec *single;
    std::vector<Instance *> *instances;
    std::atomic<int> running; // instances in use, for the property
    std::mutex *lock;
    std::condition_variable *wake; // work for an instance, or a job done
    bool quit;                     // guarded by `lock`: the instance threads end
    std::deque<Job *> *order;      // every job not yet handed on, in the order the frames came
    gsize pendingBytes;            // guarded by `lock`: raw pictures not yet encoded
    guint pendingFrames;
    guint64 framesIn;              // frames of this stream so far
    int groupSize;                 // frames in a second at the stream's rate
    GroupClock *groups;            // where the next group starts
    int current;                   // the instance encoding the current group
    // Guarded by `lock`: processor time a picture takes by its place in its group, over the stream
    // (a moving average of the instances' pictures at that place; 0: none encoded there yet).
    std::vector<gint64> *costUs;
    // Guarded by `lock`: Stop gave up waiting (see PROP_ABANDON_QUEUED), and the frames dropped
    // for it since the stream's format was set.
    bool abandoned;
    guint64 dropped;
};

struct TessalineWmv2EncClass {
    GstVideoEncoderClass parentClass;
};

enum {
    PROP_0,
    PROP_BITRATE,
    PROP_QUANTIZER,
    PROP_INSTANCES,
    PROP_RUNNING_INSTANCES,
    PROP_QUEUED_TIME,
    PROP_ABANDON_QUEUED,
    PROP_DROPPED_FRAMES
};

GType tessaline_wmv2enc_get_type();
#define TESSALINE_WMV2ENC(obj) (reinterpret_cast<TessalineWmv2Enc *>(obj))

G_DEFINE_TYPE(TessalineWmv2Enc, tessaline_wmv2enc, GST_TYPE_VIDEO_ENCODER)

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-wmv, wmvversion=(int)2, format=(string)WMV2"));

void finishJob(Job *job, gsize *pendingBytes, guint *pendingFrames)
{
    job->done = true;
    *pendingBytes -= job->bytes;
    *pendingFrames -= 1;
    // The picture is encoded: its memory can go back while the packet waits for its turn.
    if (job->frame)
        gst_buffer_replace(&job->frame->input_buffer, nullptr);
}

void instanceLoop(TessalineWmv2Enc *self, Instance *inst, int number)
{
#ifdef __linux__
    // Told apart from the streaming thread whose name it would inherit, in per-thread figures.
    const std::string name = "wmv2enc:" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.c_str());
#else
    (void)number;
#endif
    std::unique_lock<std::mutex> guard(*self->lock);
    for (;;) {
        self->wake->wait(guard, [&] { return self->quit || !inst->queue.empty(); });
        if (inst->queue.empty())
            return; // asked to end, with nothing left
        Job *job = inst->queue.front();
        inst->queue.pop_front();
        guard.unlock();
        const gint64 start = threadCpuUs();
        const int r = inst->codec.encode(job);
        const gint64 took = threadCpuUs() - start;
        guard.lock();
        // The first picture also pays for the codec's buffers being made: not what the next cost.
        if (inst->encoded++ > 0 && !self->costUs->empty()) {
            gint64 &cost = (*self->costUs)[std::min(job->place, self->costUs->size() - 1)];
            cost = cost == 0 ? std::max<gint64>(took, 1) : (3 * cost + took) / 4;
        }
        if (r < 0)
            job->error = r;
        finishJob(job, &self->pendingBytes, &self->pendingFrames);
        self->wake->notify_all();
    }
}

// The picture of a job that will not be encoded goes back at once.
void releaseMapped(Job *job)
{
    if (job->mapped) {
        MappedFrame::release(job->mapped, nullptr);
        job->mapped = nullptr;
    }
    if (job->frame)
        gst_buffer_replace(&job->frame->input_buffer, nullptr);
}

void releaseJob(Job *job)
{
    if (job->mapped)
        MappedFrame::release(job->mapped, nullptr);
    if (job->packet)
        gst_buffer_unref(job->packet);
    if (job->frame)
        gst_video_codec_frame_unref(job->frame);
    delete job;
}

// Ends the instance threads and lets every job still waiting go (their frames are not handed on).
void closeInstances(TessalineWmv2Enc *self)
{
    {
        std::lock_guard<std::mutex> guard(*self->lock);
        self->quit = true;
        for (Instance *inst : *self->instances)
            for (Job *job : inst->queue)
                finishJob(job, &self->pendingBytes, &self->pendingFrames);
        for (Instance *inst : *self->instances)
            inst->queue.clear();
    }
    self->wake->notify_all();
    for (Instance *inst : *self->instances) {
        if (inst->thread.joinable())
            inst->thread.join();
        delete inst;
    }
    self->instances->clear();
    if (self->single) {
        delete self->single;
        self->single = nullptr;
    }
    for (Job *job : *self->order)
        releaseJob(job);
    self->order->clear();
    self->pendingBytes = 0;
    self->pendingFrames = 0;
    self->running = 0;
}

// Under the lock: the pictures no instance has begun are let go (their frames leave without a
// packet) and counted; the ones being encoded finish.
void dropQueuedLocked(TessalineWmv2Enc *self)
{
    for (Instance *inst : *self->instances) {
        for (Job *job : inst->queue) {
            finishJob(job, &self->pendingBytes, &self->pendingFrames);
            ++self->dropped;
        }
        inst->queue.clear();
    }
}

// How many instances a stream of this size and rate needs, `asked` overriding it.
int instancesFor(const CodecSettings &s, int asked)
{
    if (asked > 0)
        return std::min(asked, kMaxInstances);
    const gint64 pixelsPerSecond = gint64(s.width) * s.height * s.fpsN / std::max(s.fpsD, 1);
    const int needed = int((pixelsPerSecond + kPixelsPerSecondPerInstance - 1) / kPixelsPerSecondPerInstance);
    // More threads than cores would only take turns on them.
    return std::clamp(std::min(needed, int(g_get_num_processors())), 1, kMaxInstances);
}

bool openInstances(TessalineWmv2Enc *self, const GstVideoInfo &info)
{
    closeInstances(self);
    const int fpsN = GST_VIDEO_INFO_FPS_N(&info);
    const int fpsD = GST_VIDEO_INFO_FPS_D(&info);
    if (fpsN <= 0 || fpsD <= 0) {
        GST_ERROR_OBJECT(self, "a fixed frame rate is needed for rate control");
        return false;
    }
    CodecSettings s;
    s.width = GST_VIDEO_INFO_WIDTH(&info);
    s.height = GST_VIDEO_INFO_HEIGHT(&info);
    s.fpsN = fpsN;
    s.fpsD = fpsD;
    GST_OBJECT_LOCK(self);
    s.bitrate = self->bitrate;
    s.quantizer = self->quantizer;
    const int asked = self->instancesAsked;
    GST_OBJECT_UNLOCK(self);
    {
        std::lock_guard<std::mutex> guard(*self->lock);
        self->settings = s;
    }
    self->groupSize = std::max(1, (fpsN + fpsD / 2) / fpsD);
    self->groups->reset(fpsN, fpsD, self->groupSize);
    self->costUs->assign(std::min(size_t(self->groupSize), kMaxCostPlaces), 0);
    self->framesIn = 0;
    self->current = 0;
    self->quit = false;
    const int n = instancesFor(s, asked);
    if (n == 1) {
        self->single = new Codec;
        if (!self->single->open(GST_OBJECT(self), s)) {
            closeInstances(self);
            return false;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            auto *inst = new Instance;
            self->instances->push_back(inst);
            if (!inst->codec.open(GST_OBJECT(self), s)) {
                closeInstances(self);
                return false;
            }
            // Identical settings give identical codec data; the file has one for the stream.
            const AVCodecContext *first = self->instances->front()->codec.ctx;
            const AVCodecContext *c = inst->codec.ctx;
            if (c->extradata_size != first->extradata_size
                || (c->extradata_size > 0 && memcmp(c->extradata, first->extradata, size_t(c->extradata_size)) != 0)) {
                GST_ERROR_OBJECT(self, "the WMV2 encoder instances disagree on their codec data");
                closeInstances(self);
                return false;
            }
        }
        for (size_t i = 0; i < self->instances->size(); ++i)
            (*self->instances)[i]->thread = std::thread(instanceLoop, self, (*self->instances)[i], int(i));
        GST_INFO_OBJECT(self, "%d encoder instances for %dx%d at %d/%d", n, s.width, s.height, fpsN, fpsD);
    }
    self->running = n;
    return true;
}

const AVCodecContext *firstContext(TessalineWmv2Enc *self)
{
    if (self->single)
        return self->single->ctx;
    return self->instances->empty() ? nullptr : self->instances->front()->codec.ctx;
}

gboolean wmv2enc_set_format(GstVideoEncoder *encoder, GstVideoCodecState *state)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (self->inputState)
        gst_video_codec_state_unref(self->inputState);
    self->inputState = gst_video_codec_state_ref(state);
    {
        std::lock_guard<std::mutex> guard(*self->lock);
        self->abandoned = false;
        self->dropped = 0;
    }

    if (!openInstances(self, state->info))
        return FALSE;

    GstCaps *caps = gst_caps_new_simple("video/x-wmv", "wmvversion", G_TYPE_INT, 2, "format",
                                        G_TYPE_STRING, "WMV2", nullptr);
    const AVCodecContext *ctx = firstContext(self);
    if (ctx && ctx->extradata && ctx->extradata_size > 0) {
        GstBuffer *codecData = gst_buffer_new_memdup(ctx->extradata, gsize(ctx->extradata_size));
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        gst_buffer_unref(codecData);
    }
    GstVideoCodecState *out = gst_video_encoder_set_output_state(encoder, caps, state);
    gst_video_codec_state_unref(out);
    return gst_video_encoder_negotiate(encoder);
}

// Hands on, in the order the frames came, every job that is done; with `all`, waits for each.
GstFlowReturn pushDone(TessalineWmv2Enc *self, bool all)
{
    GstVideoEncoder *encoder = GST_VIDEO_ENCODER(self);
    GstFlowReturn flow = GST_FLOW_OK;
    for (;;) {
        Job *job = nullptr;
        {
            std::unique_lock<std::mutex> guard(*self->lock);
            if (self->order->empty())
                break;
            if (all)
                self->wake->wait(guard, [&] { return self->order->front()->done; });
            if (!self->order->front()->done)
                break;
            job = self->order->front();
            self->order->pop_front();
        }
        if (job->error != 0) {
            if (job->error == 1)
                GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not read a video frame."), (nullptr));
            else
                GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("WMV2 encoding failed."), ("error %d", job->error));
            releaseJob(job);
            flow = GST_FLOW_ERROR;
            continue;
        }
        GstVideoCodecFrame *frame = job->frame;
        job->frame = nullptr;
        frame->output_buffer = job->packet; // none: the frame is dropped
        job->packet = nullptr;
        if (job->sync)
            GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
        else
            GST_VIDEO_CODEC_FRAME_UNSET_SYNC_POINT(frame);
        releaseJob(job);
        const GstFlowReturn f = gst_video_encoder_finish_frame(encoder, frame);
        if (f != GST_FLOW_OK && flow == GST_FLOW_OK)
            flow = f;
    }
    return flow;
}

GstFlowReturn wmv2enc_handle_frame(GstVideoEncoder *encoder, GstVideoCodecFrame *frame)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if ((!self->single && self->instances->empty()) || !self->inputState) {
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    auto *job = new Job;
    job->frame = frame;
    // A group starts every second, and where a key frame is asked for.
    job->key = self->groups->starts(frame->pts, GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame));
    job->place = size_t(self->groups->inGroup - 1);
    if (job->key && self->framesIn > 0 && !self->instances->empty())
        self->current = (self->current + 1) % int(self->instances->size());
    ++self->framesIn;
    // The picture is handed to libavcodec as a reference to the mapped buffer, so that it is not
    // copied once more on its way in; the mapping ends when libavcodec lets the reference go.
    auto *mapped = new MappedFrame;
    if (!gst_video_frame_map(&mapped->vframe, &self->inputState->info, frame->input_buffer, GST_MAP_READ)) {
        delete mapped;
        job->error = 1;
        job->done = true;
    } else {
        job->mapped = mapped;
        job->bytes = GST_VIDEO_FRAME_SIZE(&mapped->vframe);
    }
    {
        std::lock_guard<std::mutex> guard(*self->lock);
        if (self->abandoned && !job->done) {
            // Stop gave up waiting: what still comes leaves without being encoded.
            releaseMapped(job);
            job->done = true;
            ++self->dropped;
        }
        self->order->push_back(job);
        if (!job->done) {
            self->pendingBytes += job->bytes;
            self->pendingFrames += 1;
            if (!self->single)
                (*self->instances)[size_t(self->current)]->queue.push_back(job);
        }
    }
    if (self->single && !job->done) {
        const int r = self->single->encode(job);
        std::lock_guard<std::mutex> guard(*self->lock);
        if (r < 0)
            job->error = r;
        finishJob(job, &self->pendingBytes, &self->pendingFrames);
    } else if (!self->single) {
        self->wake->notify_all();
    }
    GstFlowReturn flow = pushDone(self, false);
    // Too far behind: wait for pictures to be done until the backlog is back within its bounds.
    for (;;) {
        guint waiting = 0;
        {
            std::lock_guard<std::mutex> guard(*self->lock);
            // The current group's instance is held to its share (see kMaxBacklogUs); places in a
            // group not encoded yet count nothing.
            bool slow = false;
            if (!self->instances->empty() && !self->costUs->empty()) {
                gint64 work = 0;
                for (const Job *j : (*self->instances)[size_t(self->current)]->queue)
                    work += (*self->costUs)[std::min(j->place, self->costUs->size() - 1)];
                slow = work > kMaxBacklogUs;
            }
            if (!slow && self->pendingFrames <= guint(self->groupSize) && self->pendingBytes <= kMaxPendingBytes)
                break;
            GST_DEBUG_OBJECT(self, "held: %u frames (%" G_GSIZE_FORMAT " bytes) waiting, the current instance %s",
                             self->pendingFrames, self->pendingBytes, slow ? "behind" : "within its share");
            waiting = self->pendingFrames;
        }
        // Only this thread adds pictures: any picture done brings the count down.
        std::unique_lock<std::mutex> guard(*self->lock);
        self->wake->wait(guard, [&] { return self->pendingFrames < waiting; });
        guard.unlock();
        const GstFlowReturn f = pushDone(self, false);
        if (f != GST_FLOW_OK && flow == GST_FLOW_OK)
            flow = f;
    }
    return flow;
}

GstFlowReturn wmv2enc_finish(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    const GstFlowReturn flow = pushDone(self, true);
    // A new stream after this one starts with fresh instances.
    if (self->inputState)
        openInstances(self, self->inputState->info);
    return flow;
}

gboolean wmv2enc_flush(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (self->inputState)
        return openInstances(self, self->inputState->info);
    closeInstances(self);
    return TRUE;
}

gboolean wmv2enc_stop(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    closeInstances(self);
    if (self->inputState) {
        gst_video_codec_state_unref(self->inputState);
        self->inputState = nullptr;
    }
    return TRUE;
}

void wmv2enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(object);
    switch (id) {
    case PROP_BITRATE:
        GST_OBJECT_LOCK(self);
        self->bitrate = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_QUANTIZER:
        GST_OBJECT_LOCK(self);
        self->quantizer = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_INSTANCES:
        GST_OBJECT_LOCK(self);
        self->instancesAsked = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_ABANDON_QUEUED:
        if (g_value_get_boolean(value)) {
            {
                std::lock_guard<std::mutex> guard(*self->lock);
                self->abandoned = true;
                dropQueuedLocked(self);
            }
            self->wake->notify_all();
        }
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void wmv2enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(object);
    switch (id) {
    case PROP_BITRATE:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->bitrate);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_QUANTIZER:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->quantizer);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_INSTANCES:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->instancesAsked);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_RUNNING_INSTANCES:
        g_value_set_int(value, self->running.load());
        break;
    case PROP_ABANDON_QUEUED: {
        std::lock_guard<std::mutex> guard(*self->lock);
        g_value_set_boolean(value, self->abandoned);
        break;
    }
    case PROP_DROPPED_FRAMES: {
        std::lock_guard<std::mutex> guard(*self->lock);
        g_value_set_uint64(value, self->dropped);
        break;
    }
    case PROP_QUEUED_TIME: {
        std::lock_guard<std::mutex> guard(*self->lock);
        const CodecSettings &st = self->settings;
        g_value_set_uint64(value, st.fpsN > 0 ? gst_util_uint64_scale(self->pendingFrames, GST_SECOND * guint64(st.fpsD), guint64(st.fpsN)) : 0);
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void wmv2enc_finalize(GObject *object)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(object);
    closeInstances(self);
    if (self->inputState)
        gst_video_codec_state_unref(self->inputState);
    delete self->instances;
    delete self->order;
    delete self->groups;
    delete self->costUs;
    delete self->wake;
    delete self->lock;
    self->running.~atomic();
    G_OBJECT_CLASS(tessaline_wmv2enc_parent_class)->finalize(object);
}

void tessaline_wmv2enc_class_init(TessalineWmv2EncClass *klass)
{
    GObjectClass *gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    GstVideoEncoderClass *encoderClass = GST_VIDEO_ENCODER_CLASS(klass);

    gobjectClass->set_property = wmv2enc_set_property;
    gobjectClass->get_property = wmv2enc_get_property;
    gobjectClass->finalize = wmv2enc_finalize;
    g_object_class_install_property(
        gobjectClass, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate", "Target bitrate in bits per second (taken at start)",
                         1000, G_MAXINT, kDefaultBitrate,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobjectClass, PROP_QUANTIZER,
        g_param_spec_int("quantizer", "Quantizer",
                         "Fixed quantiser 2..31 instead of rate control; 0 for rate control", 0, 31,
                         0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobjectClass, PROP_INSTANCES,
        g_param_spec_int("instances", "Instances",
                         "Encoder instances that take whole one-second groups in turn (taken at start); "
                         "0: as many as the frame size and rate need (default from TESSALINE_WMV2_INSTANCES)",
                         0, kMaxInstances, 0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobjectClass, PROP_RUNNING_INSTANCES,
        g_param_spec_int("running-instances", "Running instances",
                         "Encoder instances of the current stream (0 before it starts)", 0, kMaxInstances, 0,
                         GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    g_object_class_install_property(
        gobjectClass, PROP_QUEUED_TIME,
        g_param_spec_uint64("queued-time", "Queued time",
                            "Frames handed to the instances and not yet encoded, in time at the stream's rate", 0,
                            G_MAXUINT64, 0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    g_object_class_install_property(
        gobjectClass, PROP_ABANDON_QUEUED,
        g_param_spec_boolean("abandon-queued", "Abandon queued",
                             "Set: the pictures no instance has begun, and those still to come in this stream, "
                             "leave without being encoded (a stop that cannot wait); the pictures being encoded "
                             "finish. Cleared when a stream's format is set",
                             FALSE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobjectClass, PROP_DROPPED_FRAMES,
        g_param_spec_uint64("dropped-frames", "Dropped frames",
                            "Frames that left without being encoded since the stream's format was set", 0,
                            G_MAXUINT64, 0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    // I420 of the sizes a recording can take, at any rate.
    GstCaps *sinkCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                            GST_TYPE_INT_RANGE, kMinFrameSize, kMaxFrameSize, "height",
                                            GST_TYPE_INT_RANGE, kMinFrameSize, kMaxFrameSize, "framerate",
                                            GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sinkCaps));
    gst_caps_unref(sinkCaps);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Tessaline WMV2 encoder",
                                          "Codec/Encoder/Video",
                                          "Windows Media Video 8 encoder with working rate control",
                                          "Tessaline");

    encoderClass->set_format = wmv2enc_set_format;
    encoderClass->handle_frame = wmv2enc_handle_frame;
    encoderClass->finish = wmv2enc_finish;
    encoderClass->flush = wmv2enc_flush;
    encoderClass->stop = wmv2enc_stop;
}

void tessaline_wmv2enc_init(TessalineWmv2Enc *self)
{
    self->bitrate = kDefaultBitrate;
    self->quantizer = 0;
    // TESSALINE_WMV2_INSTANCES sets the default, to measure one instance against several.
    const char *asked = g_getenv("TESSALINE_WMV2_INSTANCES");
    self->instancesAsked = asked ? int(std::clamp<gint64>(g_ascii_strtoll(asked, nullptr, 10), 0, kMaxInstances)) : 0;
    self->inputState = nullptr;
    self->single = nullptr;
    self->instances = new std::vector<Instance *>;
    new (&self->running) std::atomic<int>(0);
    self->lock = new std::mutex;
    self->wake = new std::condition_variable;
    self->quit = false;
    self->order = new std::deque<Job *>;
    self->pendingBytes = 0;
    self->pendingFrames = 0;
    self->framesIn = 0;
    self->groupSize = 1;
    self->groups = new GroupClock;
    self->current = 0;
    self->costUs = new std::vector<gint64>;
    self->abandoned = false;
    self->dropped = 0;
}

} // namespace

namespace media {

bool RegisterWmv2Encoder()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        GST_DEBUG_CATEGORY_INIT(tessaline_wmv2enc_debug, "tessalinewmv2enc", 0,
                                "Tessaline WMV2 encoder");
        registered = gst_element_register(nullptr, kWmv2EncoderName, GST_RANK_NONE,
                                          tessaline_wmv2enc_get_type());
    });
    return registered;
}

bool Wmv2EncoderUsable()
{
    if (!RegisterWmv2Encoder() || !avcodec_find_encoder(AV_CODEC_ID_WMV2))
        return false;
    GstElementFactory *f = gst_element_factory_find(kWmv2EncoderName);
    if (f)
        gst_object_unref(f);
    return f != nullptr;
}

const char *Wmv2EncoderPackage()
{
#define TESSALINE_STR2(x) #x
#define TESSALINE_STR(x) TESSALINE_STR2(x)
    return "libavcodec" TESSALINE_STR(LIBAVCODEC_VERSION_MAJOR);
#undef TESSALINE_STR
#undef TESSALINE_STR2
}

} // namespace media
