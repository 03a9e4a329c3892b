// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the element chain behind TASFWriter.
// A bin that takes raw video and raw audio, converts, scales/resamples to the profile's format,
// encodes WMV2 / WMA v2 at the profile's bitrates, muxes ASF (indexed) and writes the file.
// When a write fails, the file is finished at once with what reached the disk.
// Nothing is opened before the bin goes to PAUSED/PLAYING.

#include "media/ASFWriter.h"
#include "records/ProfileManager.h"

#include <gst/gst.h>
#include <memory>
#include <string>

namespace media {

// An element message the bin posts once per recording when the target's free space will last less
// than a minute at the rate the file grows: fields "seconds-left" (int), "bytes-free" (int64).
inline constexpr const char kLowSpaceMessage[] = "tessaline-low-space";
// Posted once per recording when the file will reach the largest size its file system takes (FAT)
// within a minute at the rate it grows: fields "seconds-left" (int), "limit" (uint64, bytes).
inline constexpr const char kSizeLimitMessage[] = "tessaline-size-limit";
// An element message the bin posts when its file sink has taken the end of the stream: the file
// is complete (header rewritten, index written) and only needs closing. The pipeline's own
// end-of-stream waits for every sink, the preview's too, which a recording's end never reaches.
inline constexpr const char kFileFinishedMessage[] = "tessaline-file-finished";

// The details of the error the bin posts when it refuses its target before opening it: field
// kTargetRefusalField, kRefusedInUse, kRefusedNotRegular or kRefusedFolder; field "location", the
// target.
inline constexpr const char kTargetRefusalField[] = "tessaline-target-refusal";
inline constexpr const char kRefusedInUse[] = "in-use";
inline constexpr const char kRefusedNotRegular[] = "not-regular";
inline constexpr const char kRefusedFolder[] = "folder";

class AsfWriterBin {
public:
    // A bin holding the muxer and the file sink, no stream yet, named after the component it
    // belongs to (empty: the framework names it).
    explicit AsfWriterBin(const std::string &name = {});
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

    // A ghost sink pad of the bin for one stream: "video" or "audio". Created on first request with
    // its conversion/encoding chain; the same pad is returned on later requests. Accepts any raw
    // video (video/x-raw) or raw audio (audio/x-raw). Streams never requested are not in the file.
    GstPad *requestVideoPad();
    GstPad *requestAudioPad();

    // Number of video frames / audio buffers handed to the muxer so far (for tests and benchmarks).
    guint64 videoFramesMuxed() const;
    guint64 audioBuffersMuxed() const;

    // Video frames lost on the way in: gaps in the camera's timestamps (frames the device or a queue
    // in front of the writer dropped), frames dropped by abandonQueued(), and, when `until` is a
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
