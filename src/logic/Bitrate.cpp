// SPDX-License-Identifier: GPL-2.0-or-later
#include "logic/Bitrate.h"

#include <limits>

namespace {

// K = 3640889 / 4194304 (the float 0.8680556); one slider step adds 1/8 = 524288 / 4194304.
constexpr int64_t kDenominator = 4194304; // 2^22
constexpr int kDenominatorBits = 22;
constexpr int64_t kNumeratorAtSix = 3640889;
constexpr int64_t kStep = 524288;

std::optional<QLocale> &LocaleOverride()
{
    static std::optional<QLocale> locale;
    return locale;
}

uint64_t Magnitude(int64_t v)
{
    // Negating in unsigned arithmetic also covers INT64_MIN.
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

int32_t WrapTo32(int64_t v)
{
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(v));
    return low <= uint32_t(std::numeric_limits<int32_t>::max())
               ? int32_t(low)
               : int32_t(int64_t(low) - (int64_t(1) << 32));
}

} // namespace

int32_t AudioBitrate(int position)
{
    return int32_t(position) * 1024 + 10168;
}

int64_t VideoBitrate(int position, int64_t w, int64_t h)
{
    const int64_t factor = (int64_t(position) - 6) * kStep + kNumeratorAtSix; // > 0 for 1..40
    const bool negative = ((w < 0) != (h < 0)) != (factor < 0);
    const uint64_t f = Magnitude(factor);
    const uint64_t aw = Magnitude(w);
    const uint64_t ah = Magnitude(h);
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    const int64_t clamped = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();

    if (aw == 0 || ah == 0 || f == 0)
        return 0;
    if (ah > std::numeric_limits<uint64_t>::max() / aw)
        return clamped;
    const uint64_t pixels = aw * ah;

    // f * pixels / 2^22 without overflowing: split pixels into whole multiples of 2^22 and a rest.
    // f < 2^25 and rest < 2^22, so f * rest fits easily; only f * whole can leave the range.
    const uint64_t whole = pixels >> kDenominatorBits;
    const uint64_t rest = pixels & uint64_t(kDenominator - 1);
    if (whole != 0 && f > kMax / whole)
        return clamped;
    const uint64_t high = f * whole;
    const uint64_t low = (f * rest) >> kDenominatorBits;
    if (high > kMax - low)
        return clamped;
    const uint64_t magnitude = high + low; // truncated toward zero, whatever the sign
    return negative ? -int64_t(magnitude) : int64_t(magnitude);
}

int32_t VideoBitrate32(int position, int32_t w, int32_t h)
{
    const int32_t pixels = WrapTo32(int64_t(w) * int64_t(h));
    return WrapTo32(VideoBitrate(position, pixels, 1));
}

QString BitrateDisplayText(int64_t v, const QLocale &locale)
{
    if (v == 0)
        return QString();
    const QString digits = QString::number(Magnitude(v));
    // The C locale has no thousands separator, though Qt's own data for it (the system locale
    // under LANG=C) gives a comma.
    const QString separator = locale.numberOptions().testFlag(QLocale::OmitGroupSeparator)
                                      || locale.language() == QLocale::C
                                  ? QString()
                                  : locale.groupSeparator();
    QString text;
    text.reserve(digits.size() + digits.size() / 3 * separator.size() + 1);
    if (v < 0)
        text += QLatin1Char('-');
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return text;
}

QString ProfileDecimal(int64_t v)
{
    return QString::number(v);
}

QLocale BitrateLocale()
{
    return LocaleOverride() ? *LocaleOverride() : QLocale::system();
}

void SetBitrateLocale(const std::optional<QLocale> &locale)
{
    LocaleOverride() = locale;
}
