// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/MuxFeed.h"

namespace media {

void MuxFeed::Pair(MuxFeed &a, MuxFeed &b)
{
    a.other_ = &b;
    b.other_ = &a;
}

void MuxFeed::started()
{
    last_ = kNoTime;
    end_ = kNoTime;
}

bool MuxFeed::pass(std::uint64_t pts, std::uint64_t duration)
{
    const std::uint64_t otherEnd = other_ ? other_->end() : kNoTime;
    if (otherEnd != kNoTime && pts != kNoTime && pts >= otherEnd)
        return false;
    buffers_.fetch_add(1, std::memory_order_relaxed);
    if (pts != kNoTime)
        last_ = pts + (duration != kNoTime ? duration : 0);
    return true;
}

} // namespace media
