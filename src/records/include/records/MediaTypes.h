// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Media type records: the fields of the platform's media type structure, a real format block
// (video info header or wave format), and the framework caps the record stands for.

#include "records/Guids.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

struct RECT {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0; // BI_RGB (0) or a FourCC
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "bitmap info header must be 40 bytes");

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    uint32_t dwBitRate = 0;
    uint32_t dwBitErrorRate = 0;
    int64_t AvgTimePerFrame = 0; // 100 ns units
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "video info header must be 88 bytes");

// The video info header of the second kind, for formats that the plain one cannot describe
// (H.264 and other compressed streams).
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    uint32_t dwBitRate = 0;
    uint32_t dwBitErrorRate = 0;
    int64_t AvgTimePerFrame = 0;
    uint32_t dwInterlaceFlags = 0;
    uint32_t dwCopyProtectFlags = 0;
    uint32_t dwPictAspectRatioX = 0;
    uint32_t dwPictAspectRatioY = 0;
    uint32_t dwControlFlags = 0;
    uint32_t dwReserved2 = 0;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112, "video info header 2 must be 112 bytes");

#pragma pack(push, 1)
struct WAVEFORMATEX {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "wave format must be 18 bytes");

constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// A wave format with its valid bits, speaker positions and the subtype of its samples; the
// platform describes samples wider than 16 bits and more than two channels this way.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;        // wFormatTag WAVE_FORMAT_EXTENSIBLE, cbSize 22
    uint16_t wValidBitsPerSample = 0;
    uint32_t dwChannelMask = 0;
    TGUID SubFormat;            // MEDIASUBTYPE_PCM or MEDIASUBTYPE_IEEE_FLOAT
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "extensible wave format must be 40 bytes");

// The media type structure. The format block is an owned byte copy.
struct TAMMediaType {
    TGUID majortype;
    TGUID subtype;
    bool bFixedSizeSamples = false;
    bool bTemporalCompression = false;
    uint32_t lSampleSize = 0;
    TGUID formattype;
    std::vector<uint8_t> pbFormat;

    uint32_t cbFormat() const { return uint32_t(pbFormat.size()); }
    // The format block read as a video info header; null unless the format type is
    // FORMAT_VideoInfo and the block holds at least 88 bytes.
    const VIDEOINFOHEADER *VideoInfo() const;
    // The format block read as a wave format; null unless the format type is FORMAT_WaveFormatEx
    // and the block holds at least 18 bytes.
    const WAVEFORMATEX *WaveFormat() const;
};

// One line naming major type, subtype and format type, with the details of video-info and wave
// formats. Pure: tests call it directly.
QString MediaTypeDescription(const TAMMediaType &mt);

// Framework caps behind a record; opaque outside the media layer.
struct TMediaCaps;

class TMediaType {
public:
    TAMMediaType AMMediaType;
    std::shared_ptr<const TMediaCaps> Caps; // what the record stands for; may be null

    const TGUID &MajorType() const { return AMMediaType.majortype; }
    const TGUID &SubType() const { return AMMediaType.subtype; }
    const TGUID &FormatType() const { return AMMediaType.formattype; }
    // The framework caps as text, for diagnostics and tests ("" when none). Defined by the media
    // layer, the only one that can read the caps.
    QString CapsString() const;
};

class TPin;

// An ordered list of independent media type copies.
class TEnumMediaType {
public:
    TEnumMediaType() = default;

    // Empties the list, then appends a copy of every media type the pin offers, in the pin's order.
    // Defined with the pins, in the media layer.
    void Assign(TPin &pin);
    int Count() const { return int(items_.size()); }
    // Entry i; raises EListError outside 0..Count-1.
    TMediaType &Items(int i);
    const TMediaType &Items(int i) const;
    // Frees entry i and moves every later entry one place forward; EListError outside the range.
    void Delete(int i);
    void Clear() { items_.clear(); }
    void Add(const TMediaType &mt) { items_.push_back(mt); }
    // The media type description of entry i.
    QString MediaDescription(int i) const;

private:
    std::vector<TMediaType> items_;
};
