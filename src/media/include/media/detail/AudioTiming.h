// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the times the microphone's sound is written at. No framework types:
// times are nanoseconds of running time, kNoTime where there is none.
//
// The WMA encoder hands out each packet one frame late (its first packet only primes the decoder),
// so the sound it gives is stamped that much earlier; sound from before that first frame's length
// into the recording cannot be placed and is left out.
//
// A microphone's buffers are stamped from the samples counted since the first one, so that the
// sound is one unbroken run that cannot wander from the pictures by rounding or lost buffers. The
// count is set again from what the device says when it disagrees by more than chance: from the
// buffer's own time when it has one, else from when it arrived less its length (no earlier than it
// was captured). Arrivals come late under load but never early, so the count is only moved forward
// when the whole of the last half second came later than it (the earliest of them counts), or at once
// when the device's own times jump, and moved back as soon as one buffer came before it.

#include "media/detail/FrameLimit.h"

#include <cstdint>
#include <deque>
#include <utility>

namespace media {

// How late the WMA v2 encoder hands out the sound, in samples and in ns, at that sample rate.
std::uint64_t WmaDelaySamples(int rate);
std::uint64_t WmaDelay(int rate);

class AudioStamps {
public:
    // Lateness of the count behind the device that is taken as chance.
    static constexpr std::uint64_t kAhead = 2'000'000;       // count ahead of an arrival
    static constexpr std::uint64_t kBehind = 10'000'000;     // count behind for a whole window
    static constexpr std::uint64_t kWindow = 500'000'000;    // that window, in sound
    static constexpr std::uint64_t kJump = 200'000'000;      // a jump in the device's own times

    // A new stream, or new caps: counting starts afresh at the next buffer.
    void restart(int rate);
    // The time for a buffer of `samples` samples that the device stamped `pts` (kNoTime: none) and
    // that arrived at `arrival`.
    std::uint64_t stamp(std::uint64_t pts, std::uint64_t arrival, std::uint64_t samples);
    // How often the count was set again since the start (for the log).
    unsigned resyncs() const { return resyncs_; }

private:
    std::uint64_t at(std::uint64_t count) const;
    int rate_ = 0;
    std::uint64_t anchor_ = kNoTime; // time of the sample `base_`
    std::uint64_t base_ = 0;
    std::uint64_t count_ = 0;        // samples stamped so far
    // The earliest arrivals against the count in the last window, as (time, lag), lags rising.
    std::deque<std::pair<std::uint64_t, std::int64_t>> lags_;
    unsigned resyncs_ = 0;
};

} // namespace media
