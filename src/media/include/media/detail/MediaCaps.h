// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the framework caps behind media type records, and the mapping
// between the two.

#include "media/detail/GstHandle.h"
#include "records/MediaTypes.h"

#include <vector>

struct TMediaCaps {
    media::CapsRef caps; // fixed caps
};

namespace media {

// One record per (pixel format, frame size) at its highest frame rate for video (from a range of
// rates the profile's 30 fps where the range allows it, else its nearest end), one per wave
// format for audio (formats that differ only in byte order, sign or valid bits within the same
// container give one); caps order kept. Structures that map to nothing are skipped.
std::vector<TMediaType> CapsToMediaTypes(GstCaps *caps);
// The record of one fixed caps structure (as a negotiated connection reports it); false when the
// caps map to nothing.
bool FixedCapsToMediaType(GstCaps *caps, TMediaType &out);
// The caps a record stands for: its own when it carries them, else built from its fields; null
// when the record describes nothing the framework knows.
CapsRef MediaTypeToCaps(const TMediaType &mt);

} // namespace media
