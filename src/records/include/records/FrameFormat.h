// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The frame rules a recording follows, kept in one place: the frame sizes the WMV2 encoder takes,
// and a frame duration in 100 ns units read back as a rate.

#include <cstdint>

// Even widths and heights of 16 to 4096 pixels.
constexpr int kMinFrameSize = 16;
constexpr int kMaxFrameSize = 4096;

constexpr bool IsEncodableFrameSize(int width, int height)
{
    return width >= kMinFrameSize && width <= kMaxFrameSize && width % 2 == 0 && height >= kMinFrameSize
        && height <= kMaxFrameSize && height % 2 == 0;
}

struct FrameRate {
    int num = 0; // 0: no rate
    int den = 1;
};

// The rate of frames that last `avgTimePerFrame` 100 ns units. The units round the rate (30/1
// lasts 333333), so whole rates and the NTSC rates (n * 1000/1001) come out exact before the
// plain fraction 10,000,000 / avgTimePerFrame; no rate for a duration of 0 or less, or one whose
// fraction does not fit.
FrameRate FrameRateOf(int64_t avgTimePerFrame);
