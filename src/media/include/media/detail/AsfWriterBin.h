// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the element chain behind TASFWriter.
// A bin that takes raw video and raw audio, converts, scales/resamples to the profile's format,
// encodes WMV2 / WMA v2 at the profile's bitrates, muxes ASF (indexed) and writes the file.
// When a write fails, the file is finished at once with what reached the disk.
// Nothing is opened before the bin goes to PAUSED/PLAYING.

#include "media/ASFWriter.h"
#include "media/detail/GraphWriter.h"
#include "media/detail/TargetFile.h"
#include "records/ProfileManager.h"

#include <gst/gst.h>
#include <memory>
#include <string>

namespace media {

// The messages the bin posts and the details of its refusals: see GraphWriter.h.

class AsfWriterBin {
public:
    // A bin holding the muxer and the file sink, no stream yet, named after the component it
    // belongs to (empty: the framework names it). `target`: where the name of the file comes from
    // when a run begins (shared with the component); without one the bin keeps its own, which
    // setFileName sets.
    explicit AsfWriterBin(const std::string &name = {}, std::shared_ptr<TargetFile> target = {});
    ~AsfWriterBin(); // unrefs the bin (it must be in NULL state or owned by a parent by then)
    AsfWriterBin(const AsfWriterBin &) = delete;
    AsfWriterBin &operator=(const AsfWriterBin &) = delete;

    // The bin (borrowed); add it to a pipeline with gst_bin_add (the pipeline then holds a ref).
    GstElement *element() const;

    // Encoding settings for the streams requested afterwards, and for those already requested
    // while the bin is still in NULL state. Bitrates outside what the codecs take are clamped
    // (e.g. WMA's floor), and the clamped value is what the file's stream header carries.
    void configure(const WMProfileSettings &profile);
    const WMProfileSettings &profile() const;

    // The output file (UTF-8 path; set as a property, never parsed). Only while in NULL state.
    void setFileName(const std::string &utf8Path);
    // The file of the current run, or of the last one once it is over (empty before the first).
    QString runFile() const;

    // A ghost sink pad of the bin for one stream: "video" or "audio". Created on first request with
    // its conversion/encoding chain; the same pad is returned on later requests. Accepts any raw
    // video (video/x-raw) or raw audio (audio/x-raw). Streams never requested are not in the file.
    GstPad *requestVideoPad();
    GstPad *requestAudioPad();

    // Number of video frames / audio buffers handed to the muxer so far (for tests and benchmarks).
    guint64 videoFramesMuxed() const;
    guint64 audioBuffersMuxed() const;

    // Video frames lost on the way in: gaps in the camera's timestamps (frames the device or a queue
    // in front of the writer dropped), frames dropped by abandonQueued() (in the writer's queues and
    // the encoder's), and, when `until` is a
    // running time (the moment the recording was stopped), the frames that should have come after
    // the last one before it. Counted at the camera's nominal rate; reset when a run starts.
    guint64 videoFramesLost(GstClockTime until = GST_CLOCK_TIME_NONE) const;
    // What became of the file of the last run, known once the bin is back in NULL (after a failed
    // write, already while it still runs: Whole when the file was finished, Unfinished when not).
    TRecordedFile recordedFile() const;

    // From now until the next run, frames and audio still waiting in the writer's queues are
    // dropped instead of encoded, so that a stop that takes too long can finish the file.
    void abandonQueued();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace media
