// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/AudioTiming.h"

namespace media {

namespace {

// v * num / den without overflow for the numbers here (den a sample rate).
std::uint64_t scale(std::uint64_t v, std::uint64_t num, std::uint64_t den)
{
    return v / den * num + v % den * num / den;
}

} // namespace

std::uint64_t WmaDelaySamples(int rate)
{
    // libavcodec's WMA v2 frame length, which is also the encoder's delay.
    if (rate <= 16000)
        return 512;
    if (rate <= 22050)
        return 1024;
    return 2048;
}

std::uint64_t WmaDelay(int rate)
{
    return rate > 0 ? scale(WmaDelaySamples(rate), 1'000'000'000, std::uint64_t(rate)) : 0;
}

void AudioStamps::restart(int rate)
{
    rate_ = rate;
    anchor_ = kNoTime;
    base_ = count_ = 0;
    lags_.clear();
}

std::uint64_t AudioStamps::at(std::uint64_t count) const
{
    return anchor_ + scale(count - base_, 1'000'000'000, std::uint64_t(rate_));
}

std::uint64_t AudioStamps::stamp(std::uint64_t pts, std::uint64_t arrival, std::uint64_t samples)
{
    if (rate_ <= 0)
        return pts;
    const std::uint64_t length = scale(samples, 1'000'000'000, std::uint64_t(rate_));
    std::uint64_t device = pts;
    if (device == kNoTime && arrival != kNoTime)
        device = arrival > length ? arrival - length : 0;
    if (device == kNoTime) {
        if (anchor_ == kNoTime)
            return kNoTime;
    } else if (anchor_ == kNoTime) {
        anchor_ = device;
        base_ = count_;
    } else {
        const std::uint64_t now = at(count_);
        const std::int64_t lag = std::int64_t(device) - std::int64_t(now);
        while (!lags_.empty() && lags_.back().second >= lag)
            lags_.pop_back();
        lags_.emplace_back(now, lag);
        while (lags_.front().first + kWindow < now)
            lags_.pop_front();
        const bool full = at(base_) + kWindow <= now;
        // A buffer's own time that jumps is the device's word; an arrival that late is the machine's.
        const bool jumped = (pts != kNoTime && lag > std::int64_t(kJump)) || lag < -std::int64_t(kAhead);
        if (jumped || (full && lags_.front().second > std::int64_t(kBehind))) {
            anchor_ = jumped ? device : now + std::uint64_t(lags_.front().second);
            base_ = count_;
            lags_.clear();
            ++resyncs_;
        }
    }
    const std::uint64_t t = at(count_);
    count_ += samples;
    return t;
}

} // namespace media
