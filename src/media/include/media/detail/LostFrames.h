// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the video frames lost on the way into the writer, counted from gaps
// in the camera's timestamps (frames the device or a queue in front of the writer dropped) at the
// camera's nominal rate. Times are nanoseconds of running time, kNoTime where there is none.

#include "media/detail/FrameLimit.h"

#include <cstdint>

namespace media {

class LostFrames {
public:
    // The camera's nominal frame duration (kNoTime or 0 when its rate is not known: nothing is
    // counted then).
    void setFrameDuration(std::uint64_t ns) { frame_ = ns; }
    // A new run: nothing lost, no frame seen.
    void restart();
    // A frame passed on at running time `rt`.
    void frame(std::uint64_t rt);
    // The frames lost so far; with `until` a time (the moment the recording was stopped), the
    // frames that should have come after the last one before it as well.
    std::uint64_t lost(std::uint64_t until = kNoTime) const;
    // The frames that should have followed one at `from` before `to`: a gap up to one and a half
    // frames long loses none.
    std::uint64_t missingBetween(std::uint64_t from, std::uint64_t to) const;

private:
    std::uint64_t frame_ = kNoTime;
    std::uint64_t last_ = kNoTime; // running time of the last frame passed on
    std::uint64_t lost_ = 0;
};

} // namespace media
