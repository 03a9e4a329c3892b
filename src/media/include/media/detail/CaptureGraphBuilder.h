// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the capture graph builder behind an active graph. It links a
// device's stream to the preview or to the writer, through a queue sized for what the stream is,
// behind one tee per source (and, for a compressed camera, one decoder in front of the tee), and
// keeps what it added to the pipeline until the graph is cleared. For a camera whose frames need
// several decoders (4K MJPG) the queue in front of the decoder holds the recording's backlog,
// compressed, and the recording's queue behind the tee lets the decoder wait instead of dropping.

#include "media/FilterGraph.h"
#include "media/detail/GstHandle.h"

#include <map>
#include <vector>

namespace media {

class FilterObject;
class GraphContext;

class CaptureGraphBuilder : public ICaptureGraphBuilder2 {
public:
    explicit CaptureGraphBuilder(GraphContext &ctx) : ctx_(ctx) {}

    bool RenderStream(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                      IBaseFilter *pIntermediate, IBaseFilter *pSink) override;

    // A source's element leaves the pipeline: its tee is no longer its.
    void sourceRemoved(GstElement *source);
    // Drops everything the builder added: out of the pipeline (state NULL first) when
    // `fromPipeline`, or only let go of when the pipeline is left to wind down on its own.
    void dropAll(bool fromPipeline);

private:
    // What one stream connects: the source, the optional intermediate and the sink, with the pads.
    struct Route {
        FilterObject *src = nullptr;
        FilterObject *inter = nullptr;
        FilterObject *sink = nullptr;
        GstPad *interIn = nullptr;
        GstPad *interOut = nullptr;
        GstPad *sinkPad = nullptr;
        bool video = false;
        bool preview = false;
        GstElement *backlog = nullptr; // the queue of compressed frames in front of the decoder (see teeFor)
    };

    // Checks the arguments and finds the free pads; false when the stream cannot be connected.
    static bool resolve(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                        IBaseFilter *pIntermediate, IBaseFilter *pSink, Route &r);
    // The queue behind the tee, sized for what the stream is.
    ElementRef makeQueue(const Route &r);
    // The source's tee, made (with the decoder in front of it) on first use. `backlog`: the queue
    // in front of the decoder where the recording's backlog waits compressed, or null.
    GstElement *teeFor(FilterObject &source, GstElement *&backlog);
    // Tee pad, chain, intermediate, sink: false at the first link that fails.
    static bool link(const Route &r, GstPad *teePad, const std::vector<ElementRef> &chain);
    // Takes back what a failed connection added: links, the chain, the tee's pad.
    void undo(const Route &r, GstElement *tee, GstPad *teePad, const std::vector<ElementRef> &chain);
    void adopt(GstElement *element); // an element the builder added (already in the pipeline)
    void forget(GstElement *element);  // the builder dropped it again

    GraphContext &ctx_;
    std::vector<ElementRef> added_;
    struct Tee {
        GstElement *tee = nullptr;
        GstElement *backlog = nullptr;
    };
    std::map<GstElement *, Tee> tees_; // source element -> its tee (both in the pipeline)
};

} // namespace media
