// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the texts of the system profiles that the profile manager knows.

#include "records/Guids.h"

#include <string>
#include <vector>

namespace media {

struct SystemProfileText {
    TGUID id;
    const char16_t *text; // PRX-style XML, indented, ending with a line break
};

const std::vector<SystemProfileText> &SystemProfileTexts();

} // namespace media
