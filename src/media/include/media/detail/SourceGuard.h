// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: a device's source element kept to that device.

#include <gst/gst.h>

namespace media {

// For a PulseAudio source (pulsesrc) made from a device: names the device explicitly, asks the
// server not to move the stream, and should the server move it anyway, drops its sound from then
// on and posts a resource error ("not found") on the element. Any other element is left as it is.
// The device filter applies it to every source it makes.
void KeepToPickedSource(GstElement *src, GstDevice *device);

} // namespace media
