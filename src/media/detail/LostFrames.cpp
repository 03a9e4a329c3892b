// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/LostFrames.h"

namespace media {

void LostFrames::restart()
{
    last_ = kNoTime;
    lost_ = 0;
}

void LostFrames::frame(std::uint64_t rt)
{
    if (rt == kNoTime)
        return;
    lost_ += missingBetween(last_, rt);
    if (last_ == kNoTime || rt > last_)
        last_ = rt;
}

std::uint64_t LostFrames::lost(std::uint64_t until) const
{
    return lost_ + missingBetween(last_, until);
}

std::uint64_t LostFrames::missingBetween(std::uint64_t from, std::uint64_t to) const
{
    if (frame_ == kNoTime || frame_ == 0 || from == kNoTime || to == kNoTime || to <= from + frame_ * 3 / 2)
        return 0;
    return (to - from + frame_ / 2) / frame_ - 1;
}

} // namespace media
