// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: a JPEG decoder for cameras whose frames one decoder thread cannot
// keep up with (4K MJPG). Several jpegdec instances inside it decode whole frames in turn, each on
// a thread of its own, and the pictures leave in the order the frames came.

#include <gst/gst.h>

namespace media {

// Name of the element once registered.
inline constexpr const char *kParallelJpegDecoderName = "tessalinejpegdec";

// Registers the element with the running GStreamer (once per process). Returns whether it can be made.
bool RegisterParallelJpegDecoder();

// How many decoders a camera of this size and rate needs (1: the stock jpegdec alone keeps up).
int JpegDecodersFor(int width, int height, int fpsN, int fpsD);

} // namespace media
