// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/CaptureGraphBuilder.h"

#include "media/detail/GraphContext.h"

#include "media/detail/JpegDecoder.h"
#include "media/detail/MediaInternal.h"

#include <algorithm>

namespace media {

namespace {

// The backlog in front of the writer, in time and bytes (a raw 1080p frame is 3 MB). Beyond it the
// oldest frames are dropped (and counted as lost) rather than the memory growing without bound and
// Stop waiting for seconds of encoding.
constexpr guint64 kRecordQueueTime = 500 * GST_MSECOND;
constexpr guint kRecordQueueBytes = 24u << 20;
// Compressed frames waiting for the one decoder that feeds both branches.
constexpr guint64 kDecodeQueueTime = 500 * GST_MSECOND;
constexpr guint kDecodeQueueBytes = 16u << 20;
// A camera whose frames need several decoders (4K MJPG): its frames wait compressed in front of the
// decoder. The encoder takes its pictures unevenly (a noisy 4K second costs most at its start), and
// while it holds the stream the backlog waits there at 1-2 MB a frame instead of 12 MB decoded.
// Beyond it the oldest frames are dropped and counted as lost. Behind the tee the recording's
// queue then holds one decoded picture and lets the decoder wait for room instead of dropping.
constexpr guint64 kCompressedQueueTime = 2 * GST_SECOND;
constexpr guint kCompressedQueueBytes = 128u << 20;
constexpr guint kDecodedQueueBuffers = 1;
// Audio is cheap and never dropped: it waits for as long as the muxer holds it for the video.
constexpr guint64 kAudioQueueTime = 10 * GST_SECOND;

} // namespace

bool CaptureGraphBuilder::RenderStream(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                  IBaseFilter *pIntermediate, IBaseFilter *pSink)
{
    Route r;
    if (!resolve(pCategory, pType, pSource, pIntermediate, pSink, r))
        return false;
    GstElement *tee = teeFor(*r.src, r.backlog);
    if (!tee)
        return false;
    ElementRef queue = makeQueue(r);
    if (!queue)
        return false;
    const std::vector<ElementRef> chain{queue};
    for (const ElementRef &e : chain) {
        gst_bin_add(GST_BIN(ctx_.pipeline()), e.get());
        adopt(e.get());
    }
    GstPad *teePad = gst_element_request_pad_simple(tee, "src_%u");
    if (!teePad || !link(r, teePad, chain)) {
        undo(r, tee, teePad, chain);
        return false;
    }
    gst_object_unref(teePad);
    if (!r.preview) {
        if (r.video && r.backlog)
            ctx_.backPressure().watchCompressedBacklog(r.backlog, queue.get());
        else
            ctx_.backPressure().watchRecordQueue(queue.get(), r.video, r.video);
        if (ctx_.writerOf(GST_OBJECT(r.sink->Element())))
            ctx_.keepStream(queue.get(), r.sinkPad, r.video, *r.src);
    }
    // Joining a graph that already runs.
    for (const ElementRef &e : chain)
        gst_element_sync_state_with_parent(e.get());
    return true;
}

bool CaptureGraphBuilder::resolve(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                                  IBaseFilter *pIntermediate, IBaseFilter *pSink, Route &r)
{
    r.src = dynamic_cast<FilterObject *>(pSource);
    r.inter = pIntermediate ? dynamic_cast<FilterObject *>(pIntermediate) : nullptr;
    r.sink = dynamic_cast<FilterObject *>(pSink);
    if (!r.src || !r.sink || !r.src->OutputPad() || (pIntermediate && !r.inter))
        return false;
    r.video = r.src->IsVideoSource();
    if (pType && !pType->IsNull() && *pType != (r.video ? MEDIATYPE_Video : MEDIATYPE_Audio))
        return false;
    r.preview = pCategory && *pCategory == PIN_CATEGORY_PREVIEW;
    if (pCategory && !r.preview && *pCategory != PIN_CATEGORY_CAPTURE)
        return false;

    r.interIn = r.inter ? r.inter->InputPad() : nullptr;
    r.interOut = r.inter ? r.inter->OutputPad() : nullptr;
    if (r.inter && (!r.interIn || !r.interOut || gst_pad_is_linked(r.interIn) || gst_pad_is_linked(r.interOut)))
        return false;
    r.sinkPad = r.sink->RequestInput(r.video);
    if (!r.sinkPad)
        r.sinkPad = r.sink->InputPad();
    return r.sinkPad && !gst_pad_is_linked(r.sinkPad);
}

ElementRef CaptureGraphBuilder::makeQueue(const Route &r)
{
    ElementRef queue = MakeElement("queue");
    if (!queue)
        return {};
    if (r.preview) {
        // The preview may lose frames; it must never hold the recording back.
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 3u,
                     "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
        ctx_.backPressure().gatePreview(queue.get());
    } else if (r.video && r.backlog) {
        g_object_set(queue.get(), "max-size-buffers", kDecodedQueueBuffers, "max-size-bytes", 0u,
                     "max-size-time", guint64(0), nullptr);
    } else if (r.video) {
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 0u,
                     "max-size-bytes", kRecordQueueBytes, "max-size-time", kRecordQueueTime, nullptr);
    } else {
        g_object_set(queue.get(), "max-size-buffers", 0u, "max-size-bytes", 0u,
                     "max-size-time", kAudioQueueTime, nullptr);
    }
    return queue;
}

bool CaptureGraphBuilder::link(const Route &r, GstPad *teePad, const std::vector<ElementRef> &chain)
{
    PadRef qsink = PadRef::Take(gst_element_get_static_pad(chain.front().get(), "sink"));
    if (gst_pad_link(teePad, qsink.get()) != GST_PAD_LINK_OK)
        return false;
    for (size_t i = 1; i < chain.size(); ++i)
        if (!gst_element_link(chain[i - 1].get(), chain[i].get()))
            return false;
    PadRef lastOut = PadRef::Take(gst_element_get_static_pad(chain.back().get(), "src"));
    if (r.inter) {
        if (gst_pad_link(lastOut.get(), r.interIn) != GST_PAD_LINK_OK)
            return false;
        lastOut = PadRef::Ref(r.interOut);
    }
    return gst_pad_link(lastOut.get(), r.sinkPad) == GST_PAD_LINK_OK;
}

void CaptureGraphBuilder::undo(const Route &r, GstElement *tee, GstPad *teePad, const std::vector<ElementRef> &chain)
{
    if (r.inter)
        unlinkAllPads(r.inter->Element());
    for (const ElementRef &e : chain) {
        unlinkAllPads(e.get());
        gst_element_set_state(e.get(), GST_STATE_NULL);
        gst_bin_remove(GST_BIN(ctx_.pipeline()), e.get());
        forget(e.get());
    }
    if (teePad) {
        gst_element_release_request_pad(tee, teePad);
        gst_object_unref(teePad);
    }
}

GstElement *CaptureGraphBuilder::teeFor(FilterObject &source, GstElement *&backlog)
{
    GstElement *srcEl = source.Element();
    auto it = tees_.find(srcEl);
    if (it != tees_.end()) {
        backlog = it->second.backlog;
        return it->second.tee;
    }
    backlog = nullptr;
    ElementRef tee = MakeElement("tee");
    if (!tee)
        return nullptr;
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);

    // A compressed camera is decoded once, in front of the tee: the preview and the file share the
    // frames (a preview decoding its own would pay for the whole decode again: on a noisy 4K frame
    // the entropy decoding is most of it, at any output size). The decoder has a thread of its own
    // behind a leaky queue, so that a slow decode drops frames (counted by the writer from the
    // gaps) instead of stalling the camera.
    std::vector<ElementRef> chain;
    bool compressedBacklog = false;
    if (source.IsVideoSource()) {
        CapsRef fmt = source.SourceFormat();
        const char *name = (fmt && gst_caps_get_size(fmt.get()) > 0)
                               ? gst_structure_get_name(gst_caps_get_structure(fmt.get(), 0))
                               : "";
        const bool jpeg = g_str_equal(name, "image/jpeg");
        const bool h264 = g_str_equal(name, "video/x-h264");
        if (jpeg || h264) {
            bool parallel = false;
            if (jpeg) {
                // A 4K camera's frames are more than one decoder thread keeps up with.
                const GstStructure *st = gst_caps_get_structure(fmt.get(), 0);
                gint w = 0, h = 0, n = 0, d = 1;
                gst_structure_get_int(st, "width", &w);
                gst_structure_get_int(st, "height", &h);
                gst_structure_get_fraction(st, "framerate", &n, &d);
                parallel = JpegDecodersFor(w, h, n, d) > 1 && RegisterParallelJpegDecoder();
            }
            // Frames that need several decoders are the ones too large to queue decoded for long:
            // the recording's backlog waits here, compressed.
            compressedBacklog = parallel;
            ElementRef queue = MakeElement("queue");
            g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 0u, "max-size-bytes",
                         compressedBacklog ? kCompressedQueueBytes : kDecodeQueueBytes, "max-size-time",
                         compressedBacklog ? kCompressedQueueTime : kDecodeQueueTime, nullptr);
            chain.push_back(queue);
            if (jpeg) {
                chain.push_back(MakeElement(parallel ? kParallelJpegDecoderName : "jpegdec"));
            } else {
                chain.push_back(MakeElement("h264parse"));
                chain.push_back(MakeElement("avdec_h264"));
            }
        }
    }
    if (std::any_of(chain.begin(), chain.end(), [](const ElementRef &e) { return !e; }))
        return nullptr;
    chain.push_back(tee);
    for (const ElementRef &e : chain)
        gst_bin_add(GST_BIN(ctx_.pipeline()), e.get());
    PadRef firstSink = PadRef::Take(gst_element_get_static_pad(chain.front().get(), "sink"));
    bool ok = gst_pad_link(source.OutputPad(), firstSink.get()) == GST_PAD_LINK_OK;
    for (size_t i = 1; ok && i < chain.size(); ++i)
        ok = gst_element_link(chain[i - 1].get(), chain[i].get());
    if (!ok) {
        for (const ElementRef &e : chain) {
            unlinkAllPads(e.get());
            gst_bin_remove(GST_BIN(ctx_.pipeline()), e.get());
        }
        return nullptr;
    }
    for (const ElementRef &e : chain) {
        gst_element_sync_state_with_parent(e.get());
        adopt(e.get());
    }
    // The compressed backlog is watched with the recording's queue (see RenderStream).
    if (chain.size() > 1 && !compressedBacklog)
        ctx_.backPressure().watchRecordQueue(chain.front().get(), true, false);
    backlog = compressedBacklog ? chain.front().get() : nullptr;
    tees_[srcEl] = {tee.get(), backlog};
    return tee.get();
}

void CaptureGraphBuilder::adopt(GstElement *element)
{
    added_.push_back(ElementRef::Ref(element));
}

void CaptureGraphBuilder::forget(GstElement *element)
{
    added_.erase(std::remove_if(added_.begin(), added_.end(),
                                [element](const ElementRef &e) { return e.get() == element; }),
                 added_.end());
}

void CaptureGraphBuilder::sourceRemoved(GstElement *source)
{
    tees_.erase(source);
}

void CaptureGraphBuilder::dropAll(bool fromPipeline)
{
    std::vector<ElementRef> added = std::move(added_);
    added_.clear();
    tees_.clear();
    if (!fromPipeline)
        return;
    for (const ElementRef &e : added) {
        gst_element_set_state(e.get(), GST_STATE_NULL);
        if (GST_OBJECT_PARENT(e.get()) == GST_OBJECT(ctx_.pipeline()))
            gst_bin_remove(GST_BIN(ctx_.pipeline()), e.get());
    }
}

} // namespace media
