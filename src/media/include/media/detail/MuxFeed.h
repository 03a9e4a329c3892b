// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what one stream hands to the muxer, counted, and cut at the end of
// the other stream once that one has ended, so that both streams end together in the file (a
// starved camera or a lost device ends the video early; the file is then as long as its pictures,
// and the loss is reported). Times are nanoseconds of running time, comparable across the streams;
// kNoTime where there is none. Each feed is driven by its stream's thread and read by the other's.

#include "media/detail/FrameLimit.h"

#include <atomic>
#include <cstdint>

namespace media {

class MuxFeed {
public:
    // The two streams of one file watch each other's end.
    static void Pair(MuxFeed &a, MuxFeed &b);

    // A new stream: not ended, nothing passed on.
    void started();
    // Whether a buffer at `pts` lasting `duration` (kNoTime: not known) goes to the muxer: not once
    // the other stream has ended at or before it. Counts it when it goes.
    bool pass(std::uint64_t pts, std::uint64_t duration);
    // A list of buffers goes on whole, counted.
    void passList(std::uint64_t count) { buffers_.fetch_add(count, std::memory_order_relaxed); }
    // The end of the stream: where the last buffer passed on ended.
    void ended() { end_ = last_.load(); }

    std::uint64_t buffers() const { return buffers_.load(std::memory_order_relaxed); }
    // The stream's end once it has ended, kNoTime before.
    std::uint64_t end() const { return end_.load(); }

private:
    std::atomic<std::uint64_t> buffers_{0};
    std::atomic<std::uint64_t> last_{kNoTime}; // end of the last buffer passed on
    std::atomic<std::uint64_t> end_{kNoTime};
    const MuxFeed *other_ = nullptr;
};

} // namespace media
