// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what the writer's frame limit decides from the camera's timestamps.
// No framework types: times are nanoseconds of running time, kNoTime where a frame has none.
//
// The profile's frame rate is a ceiling, not the rate of the file. A camera at or below it is
// written frame for frame with the timestamps it gave; a faster one loses the frames that come
// sooner than the profile allows; none is ever repeated. (videorate, even with drop-only, moves
// the frames onto a grid of the output rate and drops one whenever two fall into one slot, which a
// camera's jitter at the profile's own rate does.) The rate the encoder is told is the lower of
// the camera's and the profile's, so that its rate control spreads the bitrate over the frames
// that really come; a camera of variable rate (0/1) is taken at the profile's.

#include <atomic>
#include <cstdint>

namespace media {

inline constexpr std::uint64_t kNoTime = ~std::uint64_t(0);

class FrameLimit {
public:
    // The profile's rate, n/d frames a second. A rate without frames (none could be loaded) leaves
    // the last one in place. May be called from any thread.
    void setRate(int n, int d);
    int rateNumerator() const { return maxN_; }
    int rateDenominator() const { return maxD_; }
    // The shortest time between two frames kept, in ns.
    std::uint64_t interval() const;

    // A new stream, segment or flush: the next frame is kept, whatever its time.
    void restart() { due_ = kNoTime; }
    // Keeps a frame that is no more than a quarter frame early for the next slot; the slot then
    // moves on from the later of the plan and the frame, so a pause is never made up with a burst.
    // A frame without a timestamp is kept and changes nothing. Streaming thread only.
    bool keep(std::uint64_t pts);

    // Whether a camera announcing this rate (hasRate false: none announced) is told to the encoder
    // at the limit's rate instead: when it has no usable rate (variable rate is 0/1), or is faster.
    bool limitsCameraRate(bool hasRate, int n, int d) const;

private:
    std::atomic<int> maxN_{30}, maxD_{1};
    std::uint64_t due_ = kNoTime;
};

} // namespace media
