// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: a WMV2 video encoder element over libavcodec.
// The stock libav encoder element hands libavcodec a 1 ns time base, which its rate control reads
// as an enormous frame rate, so the bitrate has no effect; this element gives it one frame per tick.

namespace media {

// Name of the element once registered.
inline constexpr const char *kWmv2EncoderName = "tessalinewmv2enc";

// Registers the element with the running GStreamer (once per process; later calls do nothing).
// Returns whether the element can be made.
bool RegisterWmv2Encoder();

// Whether a recording can encode its video: the element registered and libavcodec has the codec.
bool Wmv2EncoderUsable();
// The Debian package of the libavcodec the program runs with (e.g. "libavcodec59").
const char *Wmv2EncoderPackage();

} // namespace media
