// SPDX-License-Identifier: GPL-2.0-or-later
#include "Pipeline.h"

#include "logic/ProfileRewrite.h"
#include "records/XMLDocument.h"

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

WMProfileSettings RecordingProfileSettings(const Size &s)
{
    TXMLDocument doc;
    const std::shared_ptr<IWMProfile> profile = BuildRecordingProfile(doc, s.w, s.h, kQuality, kQuality);
    if (!profile)
        throw std::runtime_error("the rewritten profile does not load");
    return profile->Settings();
}

} // namespace bench
