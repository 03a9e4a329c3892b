// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/MediaTypes.h"

#include "records/MediaErrors.h"

// ---- records ----------------------------------------------------------------------------------

const VIDEOINFOHEADER *TAMMediaType::VideoInfo() const
{
    if (formattype != FORMAT_VideoInfo || pbFormat.size() < sizeof(VIDEOINFOHEADER))
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER *>(pbFormat.data());
}

const WAVEFORMATEX *TAMMediaType::WaveFormat() const
{
    if (formattype != FORMAT_WaveFormatEx || pbFormat.size() < sizeof(WAVEFORMATEX))
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX *>(pbFormat.data());
}

// ---- descriptions -----------------------------------------------------------------------------

namespace {

const QString kUnknown = QStringLiteral("Unknown");

bool isFourCCGuid(const TGUID &g)
{
    const TGUID base = TGUID::FromFourCC(g.Data1);
    if (base != g)
        return false;
    for (int i = 0; i < 4; ++i) {
        const char c = char((g.Data1 >> (8 * i)) & 0xFF);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' '))
            return false;
    }
    return true;
}

QString fourCCText(uint32_t v)
{
    QString s;
    for (int i = 0; i < 4; ++i)
        s += QChar(char((v >> (8 * i)) & 0xFF));
    return s.trimmed();
}

QString majorName(const TGUID &g)
{
    if (g == MEDIATYPE_Video)
        return QStringLiteral("Video");
    if (g == MEDIATYPE_Audio)
        return QStringLiteral("Audio");
    return kUnknown;
}

QString rgbName(const TGUID &g)
{
    if (g == MEDIASUBTYPE_RGB8) return QStringLiteral("RGB8");
    if (g == MEDIASUBTYPE_RGB555) return QStringLiteral("RGB555");
    if (g == MEDIASUBTYPE_RGB565) return QStringLiteral("RGB565");
    if (g == MEDIASUBTYPE_RGB24) return QStringLiteral("RGB24");
    if (g == MEDIASUBTYPE_RGB32) return QStringLiteral("RGB32");
    return {};
}

QString subtypeName(const TGUID &g)
{
    const QString rgb = rgbName(g);
    if (!rgb.isEmpty())
        return rgb;
    if (g == MEDIASUBTYPE_PCM)
        return QStringLiteral("PCM");
    if (g == MEDIASUBTYPE_IEEE_FLOAT)
        return QStringLiteral("IEEE_FLOAT");
    if (isFourCCGuid(g))
        return fourCCText(g.Data1);
    return kUnknown;
}

QString formatName(const TGUID &g)
{
    if (g == FORMAT_VideoInfo) return QStringLiteral("VideoInfo");
    if (g == FORMAT_VideoInfo2) return QStringLiteral("VideoInfo2");
    if (g == FORMAT_WaveFormatEx) return QStringLiteral("WaveFormatEx");
    if (g == FORMAT_None) return QStringLiteral("None");
    return kUnknown;
}

QString videoDetails(const TGUID &subtype, const BITMAPINFOHEADER &bmi)
{
    QString compression;
    if (bmi.biCompression == BI_RGB || bmi.biCompression == BI_BITFIELDS) {
        compression = rgbName(subtype);
        if (compression.isEmpty())
            compression = QStringLiteral("RGB%1").arg(bmi.biBitCount);
    } else {
        compression = isFourCCGuid(TGUID::FromFourCC(bmi.biCompression)) ? fourCCText(bmi.biCompression) : kUnknown;
    }
    return QStringLiteral("%1 %2x%3 %4bit")
        .arg(compression)
        .arg(bmi.biWidth)
        .arg(bmi.biHeight)
        .arg(bmi.biBitCount);
}

QString waveTagName(uint16_t tag)
{
    switch (tag) {
    case WAVE_FORMAT_PCM: return QStringLiteral("PCM");
    case WAVE_FORMAT_IEEE_FLOAT: return QStringLiteral("IEEE_FLOAT");
    case WAVE_FORMAT_EXTENSIBLE: return QStringLiteral("EXTENSIBLE");
    default: return kUnknown;
    }
}

} // namespace

QString MediaTypeDescription(const TAMMediaType &mt)
{
    QString line = majorName(mt.majortype) + QStringLiteral(" / ") + subtypeName(mt.subtype)
                   + QStringLiteral(" / ") + formatName(mt.formattype);
    if (const VIDEOINFOHEADER *vih = mt.VideoInfo()) {
        line += QStringLiteral("  ") + videoDetails(mt.subtype, vih->bmiHeader);
    } else if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat.size() >= sizeof(VIDEOINFOHEADER2)) {
        VIDEOINFOHEADER2 v2;
        std::memcpy(&v2, mt.pbFormat.data(), sizeof v2);
        line += QStringLiteral("  ") + videoDetails(mt.subtype, v2.bmiHeader);
    } else if (const WAVEFORMATEX *wf = mt.WaveFormat()) {
        line += QStringLiteral("  %1 %2Hz %3bit %4ch")
                    .arg(waveTagName(wf->wFormatTag))
                    .arg(wf->nSamplesPerSec)
                    .arg(wf->wBitsPerSample)
                    .arg(wf->nChannels);
    }
    return line;
}

// ---- the media type list ----------------------------------------------------------------------

TMediaType &TEnumMediaType::Items(int i)
{
    if (i < 0 || i >= Count())
        throw EListError(i);
    return items_[size_t(i)];
}

const TMediaType &TEnumMediaType::Items(int i) const
{
    if (i < 0 || i >= Count())
        throw EListError(i);
    return items_[size_t(i)];
}

void TEnumMediaType::Delete(int i)
{
    if (i < 0 || i >= Count())
        throw EListError(i);
    items_.erase(items_.begin() + i);
}

QString TEnumMediaType::MediaDescription(int i) const
{
    return MediaTypeDescription(Items(i).AMMediaType);
}
