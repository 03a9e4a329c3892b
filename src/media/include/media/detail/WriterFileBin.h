// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the writer bin's own element. It keeps the file sink out of its state
// changes until a run begins, takes the target's lock before the sink opens it, finishes the file
// when a write fails, and checks the file once it is closed; its probes on the muxer's output keep
// the header up to date and tell when space runs short.

#include "media/ASFWriter.h"
#include "media/detail/AsfConformer.h"
#include "media/detail/FileLock.h"
#include "media/detail/TargetFile.h"

#include <QFile>

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media {

// What the bin keeps of the file it writes: the rewriting of the muxer's output, and enough to
// finish the file when a write fails. Touched by the streaming thread only while the bin runs.
struct FileKeeper {
    AsfConformer conformer;
    // The name the next run takes (shared with the writer's component), and this run's file, taken
    // from it when the run begins; the lock guards the run's file against the UI thread's reads
    // (the streaming threads read it only while the run is on, when it does not change).
    std::shared_ptr<TargetFile> target;
    std::string location;
    mutable std::mutex locationLock;
    AsfPlan plan;
    // A second handle on the file, for bringing its header up to date while the sink appends.
    std::unique_ptr<QFile> headerFile;
    bool failed = false;
    std::atomic<TRecordedFile> outcome{TRecordedFile::None};
    bool lowSpaceSaid = false;
    bool sizeLimitSaid = false;
    bool patching = false;      // the muxer went back into its header
    bool ran = false;           // a run began since the bin was made
    bool started = false;       // this run opened the file; checked when it is closed
    bool nameTaken = false;     // another file came under the name before this one could
    std::function<void()> freshMuxer;
    guint64 patchOffset = 0;
    uint32_t lastSpaceCheckMs = 0;
    std::vector<uint8_t> scratch;
};

// The file sink opens its file on NULL -> READY, but activation and media-type listings take the
// graph to READY without recording. So the sink is kept out of the bin's state changes until the
// bin goes READY -> PAUSED, and locked out again once it is back in NULL.
struct WriterBin {
    GstBin parent;
    GstElement *fileSink; // owned by the bin
    FileKeeper *keeper;   // owned by the bin
    FileLock *fileLock;   // owned by AsfWriterBin; held from READY -> PAUSED until back in NULL
};
struct WriterBinClass {
    GstBinClass parentClass;
};
GType tessaline_writer_bin_get_type();

// Puts the file under the user's name once its header and a first packet are on the disk (until
// then a process killed leaves nothing under the name, and a file being replaced stays as it was).
// False when it cannot be: another file has come under the name (left alone), or the system
// refused; with `postError` the recording then ends with an error. Called in the streaming thread.
bool publishFile(WriterBin *self, bool postError);

// Probe data: the WriterBin, on the muxer's output pad.
GstPadProbeReturn conformEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data);
GstPadProbeReturn conformBuffer(GstPad *, GstPadProbeInfo *info, gpointer data);

} // namespace media
