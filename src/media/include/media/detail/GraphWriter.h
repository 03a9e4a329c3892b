// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what the graph knows of a filter that writes the recording's file,
// and the messages such a writer posts on the graph's bus. The writer registers itself with the
// graph while its element is in the pipeline (GraphContext::addWriter / removeWriter); the graph
// asks it, and only it, for the file's name and what still waits to be written.

#include <QString>

#include <gst/gst.h>

namespace media {

class GraphWriter {
public:
    // The writer's top-level element: it takes part in a run while the element is in the pipeline;
    // an error from it or from inside it is the writer's.
    virtual GstElement *WriterElement() const = 0;
    // The file the writer writes in the current run, or will write in the next one while stopped.
    virtual QString OutputFile() const = 0;
    // The stream time still queued inside the writer on its way into the file.
    virtual guint64 QueuedTime(bool video) const = 0;
    // From now until the next run, what waits in the writer's queues is dropped instead of written,
    // so that a stop that takes too long can finish the file.
    virtual void AbandonQueued() = 0;

protected:
    ~GraphWriter() = default;
};

// An element message a writer posts once per recording when the target's free space will last less
// than a minute at the rate the file grows: fields "seconds-left" (int), "bytes-free" (int64).
inline constexpr const char kLowSpaceMessage[] = "tessaline-low-space";
// Posted once per recording when the file will reach the largest size its file system takes (FAT)
// within a minute at the rate it grows: fields "seconds-left" (int), "limit" (uint64, bytes).
inline constexpr const char kSizeLimitMessage[] = "tessaline-size-limit";
// An element message a writer posts when its file sink has taken the end of the stream: the file
// is complete (header rewritten, index written) and only needs closing. The pipeline's own
// end-of-stream waits for every sink, the preview's too, which a recording's end never reaches.
inline constexpr const char kFileFinishedMessage[] = "tessaline-file-finished";

// The details of the error a writer posts when it refuses its target before opening it: field
// kTargetRefusalField, kRefusedInUse, kRefusedNotRegular or kRefusedFolder; field "location", the
// target.
inline constexpr const char kTargetRefusalField[] = "tessaline-target-refusal";
inline constexpr const char kRefusedInUse[] = "in-use";
inline constexpr const char kRefusedNotRegular[] = "not-regular";
inline constexpr const char kRefusedFolder[] = "folder";

} // namespace media
