// SPDX-License-Identifier: GPL-2.0-or-later
#include "Discover.h"

#include <QUrl>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <mutex>

namespace testapp {

QString WaitForEnd(GstElement *pipeline, int timeoutS, const QString &timedOut)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, GST_SECOND * timeoutS,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    QString error;
    if (!msg) {
        error = timedOut;
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        error = QString::fromUtf8(err ? err->message : "?");
        g_clear_error(&err);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    return error;
}

MediaFileInfo Discover(const QString &path, int timeoutS)
{
    MediaFileInfo r;
    GError *err = nullptr;
    GstDiscoverer *disc = gst_discoverer_new(GST_SECOND * timeoutS, &err);
    if (!disc) {
        r.error = err ? QString::fromUtf8(err->message) : QStringLiteral("no discoverer");
        g_clear_error(&err);
        return r;
    }
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo *info = gst_discoverer_discover_uri(disc, uri.constData(), &err);
    if (!info || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK) {
        r.error = err ? QString::fromUtf8(err->message) : QStringLiteral("discovery failed");
        g_clear_error(&err);
        if (info)
            g_object_unref(info);
        g_object_unref(disc);
        return r;
    }
    r.ok = true;
    r.durationS = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
    r.seekable = gst_discoverer_info_get_seekable(info);
    GList *videos = gst_discoverer_info_get_video_streams(info);
    GList *audios = gst_discoverer_info_get_audio_streams(info);
    r.videoStreams = int(g_list_length(videos));
    r.audioStreams = int(g_list_length(audios));
    if (videos) {
        auto *v = GST_DISCOVERER_VIDEO_INFO(videos->data);
        r.width = int(gst_discoverer_video_info_get_width(v));
        r.height = int(gst_discoverer_video_info_get_height(v));
        const guint fn = gst_discoverer_video_info_get_framerate_num(v);
        const guint fd = gst_discoverer_video_info_get_framerate_denom(v);
        r.fps = fd ? double(fn) / fd : 0;
        if (GstCaps *c = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(v))) {
            gchar *s = gst_caps_to_string(c);
            r.videoCaps = QString::fromUtf8(s);
            g_free(s);
            gst_caps_unref(c);
        }
    }
    if (audios) {
        auto *a = GST_DISCOVERER_AUDIO_INFO(audios->data);
        r.sampleRate = int(gst_discoverer_audio_info_get_sample_rate(a));
        r.channels = int(gst_discoverer_audio_info_get_channels(a));
        if (GstCaps *c = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(a))) {
            gchar *s = gst_caps_to_string(c);
            r.audioCaps = QString::fromUtf8(s);
            g_free(s);
            gst_caps_unref(c);
        }
    }
    gst_discoverer_stream_info_list_free(videos);
    gst_discoverer_stream_info_list_free(audios);
    g_object_unref(info);
    g_object_unref(disc);
    return r;
}

namespace {
struct Counter {
    std::mutex m;
    int video = 0, audio = 0;
    double firstV = -1, firstA = -1, lastV = -1;
};

GstPadProbeReturn countProbe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *c = static_cast<Counter *>(data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    const bool isVideo = g_object_get_data(G_OBJECT(pad), "is-video") != nullptr;
    const double pts = GST_BUFFER_PTS_IS_VALID(buf) ? double(GST_BUFFER_PTS(buf)) / GST_SECOND : -1;
    std::lock_guard<std::mutex> lock(c->m);
    if (isVideo) {
        if (c->video++ == 0)
            c->firstV = pts;
        c->lastV = pts;
    } else if (c->audio++ == 0) {
        c->firstA = pts;
    }
    return GST_PAD_PROBE_OK;
}

struct DecodeCtx {
    GstElement *pipeline;
    Counter *counter;
};

void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    auto *ctx = static_cast<DecodeCtx *>(data);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const gchar *name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    const bool isVideo = g_str_has_prefix(name, "video/");
    gst_caps_unref(caps);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(ctx->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
    if (isVideo)
        g_object_set_data(G_OBJECT(sinkpad), "is-video", GINT_TO_POINTER(1));
    gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, countProbe, ctx->counter, nullptr);
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
}
} // namespace

DecodeResult DecodeAll(const QString &path, int timeoutS)
{
    DecodeResult r;
    Counter counter;
    GstElement *pipeline = gst_pipeline_new("decode-check");
    GstElement *dec = gst_element_factory_make("uridecodebin", nullptr);
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    g_object_set(dec, "uri", uri.constData(), nullptr);
    gst_bin_add(GST_BIN(pipeline), dec);
    DecodeCtx ctx{pipeline, &counter};
    g_signal_connect(dec, "pad-added", G_CALLBACK(onPadAdded), &ctx);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    r.error = WaitForEnd(pipeline, timeoutS, QStringLiteral("decoding timed out"));
    r.ok = r.error.isEmpty();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    r.videoFrames = counter.video;
    r.audioBuffers = counter.audio;
    r.firstVideoPtsS = counter.firstV;
    r.firstAudioPtsS = counter.firstA;
    r.lastVideoPtsS = counter.lastV;
    return r;
}

} // namespace testapp
