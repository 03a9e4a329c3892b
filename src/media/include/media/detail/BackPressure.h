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
#include <mutex>
#include <vector>

namespace media {

// The preview's decision, from plain times in ns (kPreviewNoTime where there is none): whether a
// picture at `ptsNs` is shown while the writer has `writerBehindNs` waiting and the last picture
// shown was at `lastShownNs`. A picture shown becomes the last one shown.
inline constexpr std::uint64_t kPreviewNoTime = ~std::uint64_t(0);
bool PreviewPasses(std::uint64_t writerBehindNs, std::uint64_t ptsNs, std::uint64_t lastShownNs);

// What Stop does with a 4K camera's frames that have not reached the encoder yet: those waiting
// compressed in front of the decoder, and the decoded picture waiting behind it. Stop finishes what
// the encoder has taken (its groups in flight). When the encoder was keeping up (less than
// kStopBehindNs waiting), the frames up to the moment of Stop follow; when it was behind, they are
// dropped (the gap they leave is counted as frames lost), so that Stop does not wait for seconds of
// decoding and encoding. The first frame at or past Stop goes on in either case, which ends the
// recorded stream at once; those after it are dropped undecoded. Plain times in ns, kPreviewNoTime
// where there is none.
inline constexpr std::uint64_t kStopBehindNs = 100'000'000;
class StopBacklog {
public:
    // A run begins: nothing is dropped.
    void restart();
    // Stop was pressed at running time `stopNs`, with `waitingNs` of frames waiting.
    void stopAt(std::uint64_t stopNs, std::uint64_t waitingNs);
    // Whether the frame at running time `ptsNs`, the next to leave, goes on.
    bool passes(std::uint64_t ptsNs);

private:
    std::uint64_t stop_ = kPreviewNoTime;
    bool dropWaiting_ = false;
    bool pastStop_ = false; // a frame at or past Stop has gone on
};

class BackPressure {
public:
    BackPressure();

    // A queue in front of the writer (held from now on). `gauge`: the one whose level tells the
    // preview that the writer is behind.
    void watchRecordQueue(GstElement *queue, bool video, bool gauge);
    // The queue of compressed frames in front of a camera's decoder where the recording's backlog
    // waits, and the recording's queue of decoded pictures behind the tee (both watched as above,
    // the first as the gauge): at Stop what they hold is dealt with as StopBacklog says.
    void watchCompressedBacklog(GstElement *compressedQueue, GstElement *recordQueue);
    // The preview queue's input passes a few pictures a second while the writer is behind.
    void gatePreview(GstElement *previewQueue);
    // What the watched queues hold, per stream (ns).
    void queued(guint64 &video, guint64 &audio) const;

    // A run begins: nothing is dropped, and the preview starts afresh.
    void runStarting();
    // Stop was pressed at running time `at`: see StopBacklog.
    void runStopping(GstClockTime at);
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
    static GstPadProbeReturn cutAtStop(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    gpointer probeData();
    static void releaseProbeData(gpointer data);

    struct Cut; // one queue's StopBacklog
    std::shared_ptr<Shared> shared_;
    std::vector<RecordQueue> queues_;
    std::vector<ElementRef> decodedBranch_; // the queues StopBacklog's waiting frames are read from
    std::vector<std::shared_ptr<Cut>> cuts_;
};

} // namespace media
