// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The bitrate model: the two quality sliders (positions 1 to 40) turned into bits per second, and
// the texts under which a bitrate is shown to the user or written into a profile.

#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

// Audio bitrate of a slider position: P * 1024 + 10168.
int32_t AudioBitrate(int position);

// Video bitrate of a slider position and a frame size, exact:
// trunc(((P - 6) * 524288 + 3640889) * w * h / 4194304), truncated toward zero, so a negative
// height gives a negative value. The factor is the single-precision constant 0.8680556 written as
// an exact fraction; no floating point is involved, so 176 x 144 at 32 gives 104368, not 104367.
// A result beyond the 64-bit range (no real frame comes near it) is clamped to that range.
int64_t VideoBitrate(int position, int64_t w, int64_t h);

// The same as the profile writes it: the pixel count formed as a signed 32-bit product and the
// result taken as a signed 32-bit integer, both wrapping like 32-bit two's-complement arithmetic.
// Equal to VideoBitrate for every frame of fewer than 400 million pixels.
int32_t VideoBitrate32(int position, int32_t w, int32_t h);

// "#,": the digits of the absolute value with the locale's thousands separator between groups of
// three (none where the locale has none or omits it), "-" before a negative value, and the empty
// text for 0. No unit.
QString BitrateDisplayText(int64_t v, const QLocale &locale = QLocale::system());

// Plain decimal text for the profile: no separators whatever the locale, "0" for zero.
QString ProfileDecimal(int64_t v);

// The locale whose separator the bitrate labels use: the user's (QLocale::system(), which ignores
// QLocale::setDefault), unless an override is set. Tests set one to get a known separator.
QLocale BitrateLocale();
void SetBitrateLocale(const std::optional<QLocale> &locale);
