// SPDX-License-Identifier: GPL-2.0-or-later
// A GstVideoEncoder that encodes I420 frames to WMV2 with libavcodec, with a time base of one frame
// so that the codec's rate control really aims at the requested bitrate.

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

#include <algorithm>
#include <mutex>

GST_DEBUG_CATEGORY_STATIC(tessaline_wmv2enc_debug);
#define GST_CAT_DEFAULT tessaline_wmv2enc_debug

namespace {

constexpr int kDefaultBitrate = 200000;

struct TessalineWmv2Enc {
    GstVideoEncoder parent;
    gint bitrate;
    gint quantizer; // 0: rate control at `bitrate`; 2..31: a fixed quantiser (to measure the codec's range)
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPacket *packet;
    gint64 nextPts;
    GstVideoCodecState *inputState;
};

struct TessalineWmv2EncClass {
    GstVideoEncoderClass parentClass;
};

enum { PROP_0, PROP_BITRATE, PROP_QUANTIZER };

GType tessaline_wmv2enc_get_type();
#define TESSALINE_WMV2ENC(obj) (reinterpret_cast<TessalineWmv2Enc *>(obj))

G_DEFINE_TYPE(TessalineWmv2Enc, tessaline_wmv2enc, GST_TYPE_VIDEO_ENCODER)

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-wmv, wmvversion=(int)2, format=(string)WMV2"));

void closeCodec(TessalineWmv2Enc *self)
{
    avcodec_free_context(&self->ctx);
    av_frame_free(&self->frame);
    av_packet_free(&self->packet);
}

bool openCodec(TessalineWmv2Enc *self, const GstVideoInfo &info)
{
    closeCodec(self);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    if (!codec) {
        GST_ERROR_OBJECT(self, "libavcodec has no WMV2 encoder");
        return false;
    }
    const int fpsN = GST_VIDEO_INFO_FPS_N(&info);
    const int fpsD = GST_VIDEO_INFO_FPS_D(&info);
    if (fpsN <= 0 || fpsD <= 0) {
        GST_ERROR_OBJECT(self, "a fixed frame rate is needed for rate control");
        return false;
    }
    self->ctx = avcodec_alloc_context3(codec);
    self->frame = av_frame_alloc();
    self->packet = av_packet_alloc();
    if (!self->ctx || !self->frame || !self->packet) {
        closeCodec(self);
        return false;
    }
    AVCodecContext *c = self->ctx;
    c->width = GST_VIDEO_INFO_WIDTH(&info);
    c->height = GST_VIDEO_INFO_HEIGHT(&info);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per frame: what the rate control divides the bitrate by.
    c->time_base = AVRational{fpsD, fpsN};
    c->framerate = AVRational{fpsN, fpsD};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->bit_rate = self->bitrate;
    // A key frame every second keeps seeking in the file precise.
    c->gop_size = std::max(1, (fpsN + fpsD / 2) / fpsD);
    c->max_b_frames = 0;
    c->thread_count = 1;
    // libavcodec's default tolerance (4 Mbit) lets the rate control wander far off low targets;
    // a quarter second's worth keeps the average within a few percent (never below what one frame
    // may take, which the codec refuses).
    c->bit_rate_tolerance = int(std::min<int64_t>(
        INT32_MAX, std::max<int64_t>(c->bit_rate / 4, 2 * c->bit_rate * fpsD / fpsN + 1)));
    if (self->quantizer > 0) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * self->quantizer;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        GST_ERROR_OBJECT(self, "could not open the WMV2 encoder for %dx%d", c->width, c->height);
        closeCodec(self);
        return false;
    }
    self->nextPts = 0;
    return true;
}

gboolean wmv2enc_set_format(GstVideoEncoder *encoder, GstVideoCodecState *state)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (self->inputState)
        gst_video_codec_state_unref(self->inputState);
    self->inputState = gst_video_codec_state_ref(state);

    if (!openCodec(self, state->info))
        return FALSE;

    GstCaps *caps = gst_caps_new_simple("video/x-wmv", "wmvversion", G_TYPE_INT, 2, "format",
                                        G_TYPE_STRING, "WMV2", nullptr);
    if (self->ctx->extradata && self->ctx->extradata_size > 0) {
        GstBuffer *codecData = gst_buffer_new_memdup(self->ctx->extradata,
                                                     gsize(self->ctx->extradata_size));
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        gst_buffer_unref(codecData);
    }
    GstVideoCodecState *out = gst_video_encoder_set_output_state(encoder, caps, state);
    gst_video_codec_state_unref(out);
    return gst_video_encoder_negotiate(encoder);
}

// Hands every packet the codec has ready to the oldest pending frame.
GstFlowReturn wmv2enc_drain_packets(TessalineWmv2Enc *self)
{
    GstVideoEncoder *encoder = GST_VIDEO_ENCODER(self);
    GstFlowReturn flow = GST_FLOW_OK;
    for (;;) {
        const int r = avcodec_receive_packet(self->ctx, self->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        if (r < 0) {
            GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("WMV2 encoding failed."), ("error %d", r));
            return GST_FLOW_ERROR;
        }
        GstVideoCodecFrame *frame = gst_video_encoder_get_oldest_frame(encoder);
        if (!frame) {
            av_packet_unref(self->packet);
            continue;
        }
        frame->output_buffer = gst_video_encoder_allocate_output_buffer(encoder, gsize(self->packet->size));
        gst_buffer_fill(frame->output_buffer, 0, self->packet->data, gsize(self->packet->size));
        if (self->packet->flags & AV_PKT_FLAG_KEY)
            GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
        else
            GST_VIDEO_CODEC_FRAME_UNSET_SYNC_POINT(frame);
        av_packet_unref(self->packet);
        const GstFlowReturn f = gst_video_encoder_finish_frame(encoder, frame);
        if (f != GST_FLOW_OK)
            flow = f;
    }
    return flow;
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

GstFlowReturn wmv2enc_handle_frame(GstVideoEncoder *encoder, GstVideoCodecFrame *frame)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (!self->ctx || !self->inputState) {
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // The picture is handed to libavcodec as a reference to the mapped buffer, so that it is not
    // copied once more on its way in; the mapping ends when libavcodec lets the reference go.
    auto *mapped = new MappedFrame;
    if (!gst_video_frame_map(&mapped->vframe, &self->inputState->info, frame->input_buffer, GST_MAP_READ)) {
        delete mapped;
        gst_video_codec_frame_unref(frame);
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not read a video frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    AVFrame *f = self->frame;
    av_frame_unref(f);
    f->buf[0] = av_buffer_create(static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->vframe, 0)),
                                 GST_VIDEO_FRAME_SIZE(&mapped->vframe), &MappedFrame::release, mapped,
                                 AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0]) {
        MappedFrame::release(mapped, nullptr);
        gst_video_codec_frame_unref(frame);
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Out of memory."), (nullptr));
        return GST_FLOW_ERROR;
    }
    f->format = AV_PIX_FMT_YUV420P;
    f->width = self->ctx->width;
    f->height = self->ctx->height;
    for (int i = 0; i < 3; ++i) {
        f->data[i] = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->vframe, i));
        f->linesize[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->vframe, i);
    }
    f->pts = self->nextPts++;
    f->quality = self->ctx->global_quality;
    f->pict_type = GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) ? AV_PICTURE_TYPE_I
                                                                  : AV_PICTURE_TYPE_NONE;
    const int r = avcodec_send_frame(self->ctx, f);
    av_frame_unref(f);
    gst_video_codec_frame_unref(frame);
    if (r < 0) {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("WMV2 encoding failed."), ("error %d", r));
        return GST_FLOW_ERROR;
    }
    return wmv2enc_drain_packets(self);
}

GstFlowReturn wmv2enc_finish(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (!self->ctx)
        return GST_FLOW_OK;
    if (avcodec_send_frame(self->ctx, nullptr) < 0)
        return GST_FLOW_OK;
    const GstFlowReturn flow = wmv2enc_drain_packets(self);
    // The codec is drained now; a new stream after this needs a fresh one.
    if (self->inputState)
        openCodec(self, self->inputState->info);
    return flow;
}

gboolean wmv2enc_flush(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    if (self->inputState)
        return openCodec(self, self->inputState->info);
    return TRUE;
}

gboolean wmv2enc_stop(GstVideoEncoder *encoder)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(encoder);
    closeCodec(self);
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
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void wmv2enc_finalize(GObject *object)
{
    TessalineWmv2Enc *self = TESSALINE_WMV2ENC(object);
    closeCodec(self);
    if (self->inputState)
        gst_video_codec_state_unref(self->inputState);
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
    self->ctx = nullptr;
    self->frame = nullptr;
    self->packet = nullptr;
    self->nextPts = 0;
    self->inputState = nullptr;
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
