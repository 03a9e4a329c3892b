// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/FrameFormat.h"

#include <climits>
#include <cstdlib>
#include <numeric>

FrameRate FrameRateOf(int64_t avgTimePerFrame)
{
    constexpr int64_t kSecond = 10000000;      // 100 ns units
    constexpr int64_t kNtscSecond = 10010000; // 1.001 s
    const int64_t t = avgTimePerFrame;
    if (t <= 0)
        return {};
    const int64_t whole = (kSecond + t / 2) / t;
    if (whole > 0 && std::llabs(kSecond / whole - t) <= 1)
        return {int(whole), 1};
    const int64_t ntsc = (kNtscSecond + t / 2) / t;
    if (ntsc > 0 && std::llabs(kNtscSecond / ntsc - t) <= 1)
        return {int(ntsc * 1000), 1001};
    const int64_t g = std::gcd(kSecond, t);
    if (t / g > INT_MAX)
        return {};
    return {int(kSecond / g), int(t / g)};
}
