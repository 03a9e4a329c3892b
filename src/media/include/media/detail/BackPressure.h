// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: back-pressure between the recording and the preview. The queues in
// front of the writer are watched: their level is part of what Stop waits for, and what they still
// hold is dropped once Stop gives up waiting; the video capture queue's level tells the preview
// that the writer is behind, and the preview then passes only a few pictures a second, leaving the
// processor to the recording. The probes' state outlives the graph: a pipeline given up on may run
// on after it.

#include "media/detail/GstHandle.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// The preview's decision, from plain times in ns (kPreviewNoTime where there is none): whether a
// picture at `ptsNs` is shown while the writer has `writerBehindNs` waiting and the last picture
// shown was at `lastShownNs`. A picture shown becomes the last one shown.
inline constexpr std::uint64_t kPreviewNoTime = ~std::uint64_t(0);
bool PreviewPasses(std::uint64_t writerBehindNs, std::uint64_t ptsNs, std::uint64_t lastShownNs);

class BackPressure {
public:
    BackPressure();

    // A queue in front of the writer (held from now on). `gauge`: the one whose level tells the
    // preview that the writer is behind.
    void watchRecordQueue(GstElement *queue, bool video, bool gauge);
    // The preview queue's input passes a few pictures a second while the writer is behind.
    void gatePreview(GstElement *previewQueue);
    // What the watched queues hold, per stream (ns).
    void queued(guint64 &video, guint64 &audio) const;

    // A run begins: nothing is dropped, and the preview starts afresh.
    void runStarting();
    // While on, what leaves the watched queues is dropped (Stop gave up waiting for it).
    void dropQueued(bool on);
    // The queues are going (the builder's elements are dropped).
    void clear();

private:
    struct Shared;
    struct RecordQueue {
        ElementRef queue;
        bool video;
    };
    static GstPadProbeReturn dropWhenAbandoned(GstPad *pad, GstPadProbeInfo *info, gpointer shared);
    static GstPadProbeReturn previewGate(GstPad *pad, GstPadProbeInfo *info, gpointer shared);
    gpointer probeData();
    static void releaseProbeData(gpointer data);

    std::shared_ptr<Shared> shared_;
    std::vector<RecordQueue> queues_;
};

} // namespace media
