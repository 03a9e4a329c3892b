// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: keeps one recorded stream flowing into the writer whatever its
// device does. A device may fail, end its stream or stall mid-recording; the writer's muxer waits
// for every stream, so one silent input would hold back the other device's stream and the file's
// ending. The keeper sits on the queue in front of the writer and, once its device is lost, gives
// up on it and fills the stream itself up to Stop (silence for sound, the last picture for video),
// so that both streams stay in step and the file ends as on a normal Stop. A device that opens but
// never sends its first buffer is given up on the same way, and its stream filled from the start
// of the run (a black picture in its format, or silence). At Stop it ends its
// stream at the moment Stop was pressed, whether the device still delivers or not: nothing waits
// on a device to pass on the end of the stream.

#include "media/detail/GstHandle.h"

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace media {

// Why a device's stream was given up on. NeverDelivered: it opened but sent nothing at all, so
// there is no picture to repeat and a black one stands in for it.
enum class DeviceLoss { None = 0, Failed = 1, Ended = 2, Stalled = 3, NeverDelivered = 4 };

// The element message a keeper posts (from its queue) when it gives up on its device: fields
// "video" (boolean), "reason" (int, a DeviceLoss) and "at" (uint64, the running time of the loss).
inline constexpr const char kDeviceLostMessage[] = "tessaline-device-lost";

class StreamKeeper {
public:
    // `queue`: the queue in front of the writer; `writerPad`: the writer's input it feeds.
    StreamKeeper(GstElement *queue, GstPad *writerPad, bool video);
    ~StreamKeeper(); // ends the keeper's thread
    StreamKeeper(const StreamKeeper &) = delete;
    StreamKeeper &operator=(const StreamKeeper &) = delete;

    bool video() const;
    GstElement *queue() const;

    // A run of `pipeline` begins (the keeper's thread starts; the stream is the device's again).
    void runStarting(GstElement *pipeline);
    // The run is over: the keeper's thread is told to end; join() waits for it. The thread may be
    // inside the writer then; a pipeline on its way to NULL lets it go.
    void quit();
    void join();

    // The device failed (an error it posted): from now on the stream is filled.
    void lose(DeviceLoss why);
    // Ends the stream at running time `at`. A stream that has not reached it by the monotonic time
    // `deadlineUs` ends where it is.
    void endAt(GstClockTime at, gint64 deadlineUs);
    // Whether the end of the stream has been handed to the writer.
    bool ended() const;
    DeviceLoss loss() const;

    struct State; // shared with the pad probes and the keeper's thread

private:
    std::shared_ptr<State> s;
    std::thread thread_;
    std::mutex joinLock_; // the keeper is joined from the thread that takes the pipeline to NULL
    gulong arrivalProbe_ = 0;
    gulong leavingProbe_ = 0;
};

} // namespace media
