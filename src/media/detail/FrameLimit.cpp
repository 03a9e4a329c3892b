// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/FrameLimit.h"

namespace media {

void FrameLimit::setRate(int n, int d)
{
    if (n <= 0 || d <= 0)
        return;
    maxN_ = n;
    maxD_ = d;
}

std::uint64_t FrameLimit::interval() const
{
    // At most 2^31 * 10^9 before the division: well inside 64 bits.
    return std::uint64_t(1000000000) * std::uint64_t(maxD_.load()) / std::uint64_t(maxN_.load());
}

bool FrameLimit::keep(std::uint64_t pts)
{
    if (pts == kNoTime)
        return true;
    const std::uint64_t step = interval(), slack = step / 4;
    if (due_ != kNoTime && pts + slack < due_)
        return false;
    std::uint64_t base = pts > slack ? pts - slack : 0;
    if (due_ != kNoTime && due_ > base)
        base = due_;
    due_ = base + step;
    return true;
}

bool FrameLimit::limitsCameraRate(bool hasRate, int n, int d) const
{
    if (!hasRate || n <= 0 || d <= 0)
        return true;
    // n/d > maxN/maxD, compared without rounding.
    return std::int64_t(n) * maxD_.load() > std::int64_t(maxN_.load()) * d;
}

} // namespace media
