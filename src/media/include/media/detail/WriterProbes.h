// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the writer bin's pad probes on its streams' way to the muxer — the
// video frames counted for what was lost, the sound stamped from its sample count, the frame limit,
// the muxer's feed, and dropping what is queued once Stop gives up waiting.

#include "media/detail/AudioTiming.h"
#include "media/detail/FrameLimit.h"
#include "media/detail/LostFrames.h"
#include "media/detail/MuxFeed.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace media {

// Frames on their way from the queue to the encoder, counted for what was lost (see LostFrames)
// in running time of the segment they come in.
struct VideoIntake {
    std::mutex mutex;
    GstSegment segment;
    LostFrames lost;
    std::atomic<bool> *abandon = nullptr;

    VideoIntake() { gst_segment_init(&segment, GST_FORMAT_TIME); }
};

// The microphone's sound on its way into the writer, stamped from its sample count (see AudioStamps)
// in running time of the segment it comes in, and kept one unbroken run: where the count was set
// again, the gap is filled with silence or the overlap cut from the buffer's start. Nothing is
// written before the encoder's delay.
struct AudioIntake {
    GstElement *bin = nullptr;
    GstSegment segment;
    AudioStamps stamps;
    GstAudioInfo info;
    bool hasInfo = false;
    guint64 next = kNoTime;              // where the sound handed on so far ends
    std::atomic<std::uint64_t> delay{0}; // the encoder's, in ns

    AudioIntake() { gst_segment_init(&segment, GST_FORMAT_TIME); }
};

// Probe data: a MuxFeed.
GstPadProbeReturn feedMux(GstPad *, GstPadProbeInfo *info, gpointer data);
// Probe data: a VideoIntake, on the video queue's output.
GstPadProbeReturn intakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data);
// Probe data: an AudioIntake, on the audio queue's input.
GstPadProbeReturn audioIntakeProbe(GstPad *, GstPadProbeInfo *info, gpointer data);
// Probe data: the std::atomic<bool> that says Stop gave up waiting (reset when a run starts).
GstPadProbeReturn dropWhenAbandoned(GstPad *, GstPadProbeInfo *info, gpointer flag);
// Probe data: a FrameLimit; limitFrames on the limit's input, limitRate on its output.
GstPadProbeReturn limitFrames(GstPad *, GstPadProbeInfo *info, gpointer self);
GstPadProbeReturn limitRate(GstPad *, GstPadProbeInfo *info, gpointer self);

} // namespace media
