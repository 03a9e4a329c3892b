// SPDX-License-Identifier: GPL-2.0-or-later
#include "Pipeline.h"

#include "logic/ProfileRewrite.h"
#include "records/XMLDocument.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace bench {

GstElement *Make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        throw std::runtime_error(std::string("missing element ") + factory);
    return e;
}

GstElement *CapsFilter(const std::string &caps)
{
    GstElement *f = Make("capsfilter");
    GstCaps *c = gst_caps_from_string(caps.c_str());
    g_object_set(f, "caps", c, nullptr);
    gst_caps_unref(c);
    return f;
}

void Link(GstElement *a, GstElement *b)
{
    if (!gst_element_link(a, b))
        throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(a) + " to " + GST_ELEMENT_NAME(b));
}

void LinkToPad(GstElement *a, GstPad *sinkPad)
{
    GstPad *src = gst_element_get_static_pad(a, "src");
    const bool ok = sinkPad && gst_pad_link(src, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (!ok)
        throw std::runtime_error("cannot link to the writer");
}

void LinkTee(GstElement *tee, GstElement *next)
{
    GstPad *t = gst_element_request_pad_simple(tee, "src_%u");
    GstPad *s = gst_element_get_static_pad(next, "sink");
    const bool ok = gst_pad_link(t, s) == GST_PAD_LINK_OK;
    gst_object_unref(t);
    gst_object_unref(s);
    if (!ok)
        throw std::runtime_error("cannot link the tee");
}

bool WaitEos(GstElement *pipeline, GstClockTime timeout)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, timeout,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m && !ok) {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        fprintf(stderr, "pipeline error: %s\n", err ? err->message : "?");
        g_clear_error(&err);
    }
    if (m)
        gst_message_unref(m);
    gst_object_unref(bus);
    return ok;
}

bool RunToEos(GstElement *pipeline, GstClockTime timeout)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const bool ok = WaitEos(pipeline, timeout);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ok;
}

WMProfileSettings RecordingProfileSettings(const Size &s, int quality)
{
    TXMLDocument doc;
    const std::shared_ptr<IWMProfile> profile = BuildRecordingProfile(doc, s.w, s.h, quality, kQuality);
    if (!profile)
        throw std::runtime_error("the rewritten profile does not load");
    return profile->Settings();
}

virtualdev::DeviceSpec BenchCamera()
{
    virtualdev::DeviceSpec spec = virtualdev::DefaultCamera();
    spec.caps.push_back("image/jpeg,width=2560,height=1440,framerate=30/1");
    spec.caps.push_back("image/jpeg,width=3840,height=2160,framerate=30/1");
    return spec;
}

namespace {
// Sensor-like noise over the whole luma plane, as a cheap webcam's sensor gives it in dim light.
GstPadProbeReturn AddSensorNoise(GstPad *, GstPadProbeInfo *info, gpointer state)
{
    auto *random = static_cast<guint32 *>(state);
    GstBuffer *b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = b;
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READWRITE))
        return GST_PAD_PROBE_OK;
    const gsize luma = map.size * 2 / 3;
    for (gsize i = 0; i < luma; ++i) {
        *random = *random * 1664525u + 1013904223u;
        const int n = int((*random >> 24) & 15) + int((*random >> 16) & 15) - 15;
        map.data[i] = guint8(std::clamp(int(map.data[i]) + n, 16, 235));
    }
    gst_buffer_unmap(b, &map);
    return GST_PAD_PROBE_OK;
}
} // namespace

void MakeJpegFrames(const Size &s, int frames, bool noisy, const QString &dir)
{
    const std::string rate = ",width=" + std::to_string(s.w) + ",height=" + std::to_string(s.h) + ",framerate=30/1";
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *cam = Make(virtualdev::kCameraElement);
    // The camera's webcam-like picture; with `noisy` taken raw, sensor noise added, then encoded.
    const std::string camCaps = (noisy ? "video/x-raw,format=I420" : "image/jpeg") + rate;
    GstCaps *c = gst_caps_from_string(camCaps.c_str());
    g_object_set(cam, "device-caps", c, nullptr);
    gst_caps_unref(c);
    GstElement *filter = CapsFilter(camCaps);
    GstElement *sink = Make("appsink");
    g_object_set(sink, "sync", FALSE, "max-buffers", 0u, nullptr);
    gst_bin_add_many(GST_BIN(p), cam, filter, sink, nullptr);
    Link(cam, filter);
    guint32 random = 0x2545f491u;
    if (noisy) {
        GstElement *enc = Make("jpegenc");
        gst_bin_add(GST_BIN(p), enc);
        Link(filter, enc);
        Link(enc, sink);
        GstPad *pad = gst_element_get_static_pad(enc, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, AddSensorNoise, &random, nullptr);
        gst_object_unref(pad);
    } else {
        Link(filter, sink);
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    int written = 0;
    while (written < frames) {
        GstSample *sample = nullptr;
        g_signal_emit_by_name(sink, "try-pull-sample", GstClockTime(30 * GST_SECOND), &sample);
        if (!sample)
            break;
        GstBuffer *b = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const QString name = QStringLiteral("%1/%2-%3.jpg").arg(dir, s.text()).arg(written, 3, 10, QLatin1Char('0'));
            FILE *f = fopen(name.toLocal8Bit().constData(), "wb");
            const bool ok = f && fwrite(map.data, 1, map.size, f) == map.size;
            if (f)
                fclose(f);
            gst_buffer_unmap(b, &map);
            if (!ok) {
                gst_sample_unref(sample);
                break;
            }
            ++written;
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    if (written < frames)
        throw std::runtime_error("could not write the JPEG frames at " + s.text().toStdString());
}

} // namespace bench
