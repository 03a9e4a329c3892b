// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/MediaCaps.h"

#include "records/FrameFormat.h"
#include "records/MediaErrors.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <tuple>

QString TMediaType::CapsString() const
{
    if (!Caps || !Caps->caps)
        return {};
    std::unique_ptr<gchar, media::GCharDeleter> s(gst_caps_to_string(Caps->caps.get()));
    return QString::fromUtf8(s.get());
}

// ---- caps <-> records -------------------------------------------------------------------------

namespace media {
namespace {

struct VideoKind {
    const char *structName; // caps structure name
    const char *format;     // raw format, or null for compressed
    TGUID subtype;
    uint32_t compression;   // BI_RGB / BI_BITFIELDS / FourCC
    uint16_t bits;
    bool info2;             // described by the second kind of header
};

// Bits per pixel of a raw format: its bytes per frame over the pixels of a frame large enough that
// row padding hardly counts.
uint16_t bitsPerPixel(GstVideoFormat format)
{
    constexpr guint w = 1920, h = 1080;
    GstVideoInfo info;
    gst_video_info_init(&info);
    if (!gst_video_info_set_format(&info, format, w, h))
        return 0;
    return uint16_t((uint64_t(GST_VIDEO_INFO_SIZE(&info)) * 8 + w * h / 2) / (uint64_t(w) * h));
}

// The FourCC of a raw format: the framework's own for the YUV and grey formats; for the other byte
// orders of RGB, which have no subtype of their own on the platform, the format's name where it
// fits in four characters (RGBA, xRGB, ...), as codec tables name them.
uint32_t rawFourCC(GstVideoFormat format)
{
    if (const guint32 fourcc = gst_video_format_to_fourcc(format))
        return fourcc;
    const char *name = gst_video_format_to_string(format);
    // The platform's FourCCs of formats the framework knows under longer names.
    static const std::pair<const char *, uint32_t> known[] = {
        {"GRAY16_LE", MakeFourCC('Y', '1', '6', ' ')},
        {"P010_10LE", MakeFourCC('P', '0', '1', '0')},
        {"P016_LE", MakeFourCC('P', '0', '1', '6')},
    };
    for (const auto &[gstName, fourcc] : known)
        if (name && std::strcmp(name, gstName) == 0)
            return fourcc;
    const size_t len = name ? std::strlen(name) : 0;
    if (len == 0 || len > 4)
        return 0;
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < len; ++i) {
        if (!g_ascii_isalnum(name[i]))
            return 0;
        c[i] = name[i];
    }
    return MakeFourCC(c[0], c[1], c[2], c[3]);
}

const std::vector<VideoKind> &videoKinds()
{
    static const std::vector<VideoKind> kinds = [] {
        std::vector<VideoKind> k = {
            {"video/x-raw", "YUY2", TGUID::FromFourCC(MakeFourCC('Y', 'U', 'Y', '2')), MakeFourCC('Y', 'U', 'Y', '2'), 16, false},
            {"video/x-raw", "UYVY", TGUID::FromFourCC(MakeFourCC('U', 'Y', 'V', 'Y')), MakeFourCC('U', 'Y', 'V', 'Y'), 16, false},
            {"video/x-raw", "I420", TGUID::FromFourCC(MakeFourCC('I', '4', '2', '0')), MakeFourCC('I', '4', '2', '0'), 12, false},
            {"video/x-raw", "YV12", TGUID::FromFourCC(MakeFourCC('Y', 'V', '1', '2')), MakeFourCC('Y', 'V', '1', '2'), 12, false},
            {"video/x-raw", "NV12", TGUID::FromFourCC(MakeFourCC('N', 'V', '1', '2')), MakeFourCC('N', 'V', '1', '2'), 12, false},
            {"video/x-raw", "GRAY8", TGUID::FromFourCC(MakeFourCC('Y', '8', '0', '0')), MakeFourCC('Y', '8', '0', '0'), 8, false},
            // The framework's BGR family has the byte order of the platform's RGB bitmaps.
            {"video/x-raw", "BGR", MEDIASUBTYPE_RGB24, BI_RGB, 24, false},
            {"video/x-raw", "BGRx", MEDIASUBTYPE_RGB32, BI_RGB, 32, false},
            {"video/x-raw", "BGRA", MEDIASUBTYPE_RGB32, BI_RGB, 32, false},
            {"video/x-raw", "RGB16", MEDIASUBTYPE_RGB565, BI_BITFIELDS, 16, false},
            {"video/x-raw", "RGB15", MEDIASUBTYPE_RGB555, BI_RGB, 16, false},
            {"image/jpeg", nullptr, TGUID::FromFourCC(MakeFourCC('M', 'J', 'P', 'G')), MakeFourCC('M', 'J', 'P', 'G'), 24, false},
            {"video/x-h264", nullptr, TGUID::FromFourCC(MakeFourCC('H', '2', '6', '4')), MakeFourCC('H', '2', '6', '4'), 24, true},
            {"video/x-h265", nullptr, TGUID::FromFourCC(MakeFourCC('H', 'E', 'V', 'C')), MakeFourCC('H', 'E', 'V', 'C'), 24, true},
            {"video/x-vp8", nullptr, TGUID::FromFourCC(MakeFourCC('V', 'P', '8', '0')), MakeFourCC('V', 'P', '8', '0'), 24, true},
            {"video/x-vp9", nullptr, TGUID::FromFourCC(MakeFourCC('V', 'P', '9', '0')), MakeFourCC('V', 'P', '9', '0'), 24, true},
        };
        // Every other raw format the framework describes, after the ones above so that those keep
        // their subtypes.
        guint count = 0;
        const GstVideoFormat *all = gst_video_formats_raw(&count);
        for (guint i = 0; i < count; ++i) {
            const char *name = gst_video_format_to_string(all[i]);
            if (!name || std::any_of(k.begin(), k.end(), [&](const VideoKind &v) { return v.format && std::strcmp(v.format, name) == 0; }))
                continue;
            // A format without any FourCC still lists (and records, converted): its subtype is
            // one of no vocabulary, shown as unknown, made from the framework's number for it.
            uint32_t fourcc = rawFourCC(all[i]);
            if (!fourcc)
                fourcc = 0x7F000000u | uint32_t(all[i]);
            const uint16_t bits = bitsPerPixel(all[i]);
            if (!bits)
                continue;
            k.push_back({"video/x-raw", name, TGUID::FromFourCC(fourcc), fourcc, bits, false});
        }
        return k;
    }();
    return kinds;
}

const VideoKind *findVideoKind(const char *structName, const char *format)
{
    for (const VideoKind &k : videoKinds()) {
        if (std::strcmp(k.structName, structName) != 0)
            continue;
        if (!k.format || (format && std::strcmp(k.format, format) == 0))
            return &k;
    }
    return nullptr;
}

const VideoKind *findVideoKindBySubtype(const TGUID &subtype)
{
    for (const VideoKind &k : videoKinds())
        if (k.subtype == subtype)
            return &k;
    return nullptr;
}

// Values of an integer field: fixed, list, or a range expanded to the candidates inside it.
std::vector<int> intValues(const GValue *v, const std::vector<int> &candidates)
{
    std::vector<int> out;
    if (!v)
        return out;
    if (G_VALUE_HOLDS_INT(v)) {
        out.push_back(g_value_get_int(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            for (int x : intValues(gst_value_list_get_value(v, i), candidates))
                out.push_back(x);
    } else if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        const int lo = gst_value_get_int_range_min(v), hi = gst_value_get_int_range_max(v);
        const int step = std::max(1, gst_value_get_int_range_step(v));
        for (int c : candidates)
            if (c >= lo && c <= hi && (c - lo) % step == 0)
                out.push_back(c);
    }
    return out;
}

std::vector<std::string> stringValues(const GValue *v)
{
    std::vector<std::string> out;
    if (!v)
        return out;
    if (G_VALUE_HOLDS_STRING(v)) {
        out.emplace_back(g_value_get_string(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            for (auto &s : stringValues(gst_value_list_get_value(v, i)))
                out.push_back(s);
    }
    return out;
}

// The rate the recording profiles take (30 frames a second), which a device offering a range of
// rates is asked for where the range allows it.
constexpr int kProfileRateNum = 30, kProfileRateDen = 1;

bool fractionLess(int an, int ad, int bn, int bd) { return int64_t(an) * bd < int64_t(bn) * ad; }

// The rate a field offers: a fixed one; for a range, the profile's rate when inside it, else the
// end nearest to it (a range's top may be a bound such as 2147483647/1, never a rate to ask for);
// for a list, the highest of its members so taken. False when it offers none.
bool chosenFraction(const GValue *v, int &num, int &den)
{
    if (!v)
        return false;
    if (GST_VALUE_HOLDS_FRACTION(v)) {
        num = gst_value_get_fraction_numerator(v);
        den = gst_value_get_fraction_denominator(v);
        return den > 0;
    }
    if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
        int loN = 0, loD = 1, hiN = 0, hiD = 1;
        if (!chosenFraction(gst_value_get_fraction_range_min(v), loN, loD)
            || !chosenFraction(gst_value_get_fraction_range_max(v), hiN, hiD))
            return false;
        if (fractionLess(kProfileRateNum, kProfileRateDen, loN, loD))
            num = loN, den = loD;
        else if (fractionLess(hiN, hiD, kProfileRateNum, kProfileRateDen))
            num = hiN, den = hiD;
        else
            num = kProfileRateNum, den = kProfileRateDen;
        return true;
    }
    if (GST_VALUE_HOLDS_LIST(v)) {
        bool any = false;
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            int n = 0, d = 1;
            if (chosenFraction(gst_value_list_get_value(v, i), n, d) && (!any || fractionLess(num, den, n, d))) {
                num = n, den = d, any = true;
            }
        }
        return any;
    }
    return false;
}

struct Size {
    int w, h;
};

std::vector<Size> frameSizes(const GstStructure *s)
{
    static const std::vector<Size> common = {{160, 120}, {176, 144}, {320, 240}, {352, 288},
                                             {640, 360}, {640, 480}, {800, 600}, {1024, 768},
                                             {1280, 720}, {1280, 960}, {1920, 1080}};
    const GValue *wv = gst_structure_get_value(s, "width");
    const GValue *hv = gst_structure_get_value(s, "height");
    std::vector<Size> out;
    if (!wv || !hv)
        return out;
    if (G_VALUE_HOLDS_INT(wv) && G_VALUE_HOLDS_INT(hv)) {
        out.push_back({g_value_get_int(wv), g_value_get_int(hv)});
        return out;
    }
    // Lists or ranges: offer the common sizes that both fields allow.
    std::vector<int> ws, hs;
    for (const Size &c : common)
        ws.push_back(c.w), hs.push_back(c.h);
    const std::vector<int> wOk = intValues(wv, ws), hOk = intValues(hv, hs);
    for (const Size &c : common)
        if (std::count(wOk.begin(), wOk.end(), c.w) && std::count(hOk.begin(), hOk.end(), c.h))
            out.push_back(c);
    // A stepwise range that holds none of them (a capture card's [ 360, 720, 360 ] x [ 288, 576,
    // 288 ]) still offers its smallest and largest size.
    if (out.empty() && GST_VALUE_HOLDS_INT_RANGE(wv) && GST_VALUE_HOLDS_INT_RANGE(hv)) {
        const Size smallest{gst_value_get_int_range_min(wv), gst_value_get_int_range_min(hv)};
        const Size largest{gst_value_get_int_range_max(wv), gst_value_get_int_range_max(hv)};
        // Bounds such as [ 1, 2147483647 ] are no sizes a camera gives.
        constexpr int kMaxW = 7680, kMaxH = 4320;
        for (const Size &sz : {smallest, largest})
            if (sz.w >= 16 && sz.h >= 16 && sz.w <= kMaxW && sz.h <= kMaxH
                && (out.empty() || out.back().w != sz.w || out.back().h != sz.h))
                out.push_back(sz);
    }
    return out;
}

template <typename T>
std::vector<uint8_t> blockOf(const T &v)
{
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

TMediaType videoRecord(const VideoKind &k, const char *rawFormat, Size sz, int fpsN, int fpsD)
{
    BITMAPINFOHEADER bmi;
    bmi.biWidth = sz.w;
    // Positive heights throughout: callers take the frame size from these records as it stands.
    bmi.biHeight = sz.h;
    bmi.biBitCount = k.bits;
    bmi.biCompression = k.compression;
    if (rawFormat) {
        GstVideoInfo info;
        gst_video_info_init(&info);
        if (gst_video_info_set_format(&info, gst_video_format_from_string(rawFormat), guint(sz.w), guint(sz.h)))
            bmi.biSizeImage = uint32_t(GST_VIDEO_INFO_SIZE(&info));
    } else {
        bmi.biSizeImage = uint32_t(int64_t(sz.w) * sz.h * k.bits / 8);
    }
    const int64_t avg = fpsN > 0 ? int64_t(10000000) * fpsD / fpsN : 0;
    uint32_t bitRate = 0;
    if (rawFormat && fpsN > 0)
        bitRate = uint32_t(std::min<uint64_t>(UINT32_MAX, uint64_t(bmi.biSizeImage) * 8 * uint64_t(fpsN) / uint64_t(fpsD)));

    TMediaType mt;
    TAMMediaType &a = mt.AMMediaType;
    a.majortype = MEDIATYPE_Video;
    a.subtype = k.subtype;
    a.bFixedSizeSamples = rawFormat != nullptr;
    a.bTemporalCompression = k.info2;
    a.lSampleSize = rawFormat ? bmi.biSizeImage : 0;
    const RECT r{0, 0, sz.w, sz.h};
    if (k.info2) {
        VIDEOINFOHEADER2 v;
        v.rcSource = v.rcTarget = r;
        v.dwBitRate = bitRate;
        v.AvgTimePerFrame = avg;
        v.dwPictAspectRatioX = uint32_t(sz.w);
        v.dwPictAspectRatioY = uint32_t(sz.h);
        v.bmiHeader = bmi;
        a.formattype = FORMAT_VideoInfo2;
        a.pbFormat = blockOf(v);
    } else {
        VIDEOINFOHEADER v;
        v.rcSource = v.rcTarget = r;
        v.dwBitRate = bitRate;
        v.AvgTimePerFrame = avg;
        v.bmiHeader = bmi;
        a.formattype = FORMAT_VideoInfo;
        a.pbFormat = blockOf(v);
    }

    GstCaps *caps = gst_caps_new_simple(k.structName, "width", G_TYPE_INT, sz.w, "height", G_TYPE_INT, sz.h, nullptr);
    if (rawFormat)
        gst_caps_set_simple(caps, "format", G_TYPE_STRING, rawFormat, nullptr);
    if (fpsN > 0)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, fpsN, fpsD, nullptr);
    auto mc = std::make_shared<TMediaCaps>();
    mc->caps = CapsRef::Take(caps);
    mt.Caps = std::move(mc);
    return mt;
}

// The speaker positions the platform assumes for a channel count.
uint32_t defaultChannelMask(int channels)
{
    switch (channels) {
    case 1: return 0x4;   // front centre
    case 2: return 0x3;   // front left, right
    case 3: return 0x7;
    case 4: return 0x33;  // quad
    case 5: return 0x37;
    case 6: return 0x3F;  // 5.1
    case 7: return 0x13F;
    case 8: return 0x63F; // 7.1
    default: return 0;
    }
}

// Integer samples in a wave format are unsigned at 8 bits and signed above, little-endian; float
// is 32 or 64 bits. A framework format of another sign or byte order is described by the wave
// format of its width (and converted on the way).
struct WaveShape {
    bool isFloat = false;
    uint16_t bits = 0;      // container
    uint16_t validBits = 0; // of which carry the sample
};

bool waveShapeOf(const std::string &format, WaveShape &shape)
{
    const GstAudioFormat f = gst_audio_format_from_string(format.c_str());
    if (f == GST_AUDIO_FORMAT_UNKNOWN || f == GST_AUDIO_FORMAT_ENCODED)
        return false;
    const GstAudioFormatInfo *info = gst_audio_format_get_info(f);
    if (!info || info->width <= 0 || info->width % 8 || info->depth <= 0)
        return false;
    shape.isFloat = GST_AUDIO_FORMAT_INFO_IS_FLOAT(info);
    shape.bits = uint16_t(info->width);
    shape.validBits = uint16_t(info->depth);
    return true;
}

// The framework's own format for a wave shape, little-endian as the platform's.
const char *audioFormatFor(const WaveShape &w)
{
    if (w.isFloat)
        return w.bits == 32 ? "F32LE" : w.bits == 64 ? "F64LE" : nullptr;
    if (w.bits == 8 && w.validBits == 8)
        return "U8";
    if (w.bits == 16 && w.validBits == 16)
        return "S16LE";
    if (w.bits == 24)
        return w.validBits == 24 ? "S24LE" : w.validBits == 20 ? "S20LE" : w.validBits == 18 ? "S18LE" : nullptr;
    if (w.bits == 32)
        return w.validBits == 32 ? "S32LE" : w.validBits == 24 ? "S24_32LE" : nullptr;
    return nullptr;
}

TMediaType audioRecord(const WaveShape &w, int rate, int channels, const char *capsFormat)
{
    WAVEFORMATEX wf;
    wf.wFormatTag = w.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wf.nChannels = uint16_t(channels);
    wf.nSamplesPerSec = uint32_t(rate);
    wf.wBitsPerSample = w.bits;
    wf.nBlockAlign = uint16_t(channels * w.bits / 8);
    wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
    wf.cbSize = 0;

    TMediaType mt;
    TAMMediaType &a = mt.AMMediaType;
    a.majortype = MEDIATYPE_Audio;
    a.subtype = w.isFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
    a.bFixedSizeSamples = true;
    a.bTemporalCompression = false;
    a.lSampleSize = wf.nBlockAlign;
    a.formattype = FORMAT_WaveFormatEx;
    // As the platform's audio drivers do: integer samples wider than 16 bits, samples that do not
    // fill their container, and more than two channels take the extensible form.
    if ((!w.isFloat && w.bits > 16) || w.validBits != w.bits || channels > 2) {
        WAVEFORMATEXTENSIBLE ext;
        ext.Format = wf;
        ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        ext.Format.cbSize = uint16_t(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
        ext.wValidBitsPerSample = w.validBits;
        ext.dwChannelMask = defaultChannelMask(channels);
        ext.SubFormat = a.subtype;
        a.pbFormat = blockOf(ext);
    } else {
        a.pbFormat = blockOf(wf);
    }

    if (!capsFormat)
        capsFormat = audioFormatFor(w);
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, capsFormat, "layout",
                                        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate, "channels",
                                        G_TYPE_INT, channels, nullptr);
    if (channels > 2) {
        // Beyond stereo the framework wants the speaker positions spelled out.
        GstAudioChannelPosition pos[8];
        guint64 mask = 0;
        if (channels <= 8 && gst_audio_channel_positions_from_mask(channels, 0, pos)
            && gst_audio_channel_positions_to_mask(pos, channels, FALSE, &mask))
            gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
    }
    auto mc = std::make_shared<TMediaCaps>();
    mc->caps = CapsRef::Take(caps);
    mt.Caps = std::move(mc);
    return mt;
}

} // namespace

std::vector<TMediaType> CapsToMediaTypes(GstCaps *caps)
{
    std::vector<TMediaType> out;
    if (!caps || gst_caps_is_any(caps))
        return out;
    // (kind, raw format, size) -> position in out, so that a repeated format keeps its first place
    // and the highest rate.
    struct Seen {
        size_t pos;
        int n, d;
    };
    std::map<std::tuple<const VideoKind *, std::string, int, int>, Seen> seen;
    struct AudioSeen {
        size_t pos;
        uint16_t validBits;
        bool exact;
    };
    std::map<std::tuple<bool, uint16_t, int, int>, AudioSeen> seenAudio;

    static const std::vector<int> commonRates = {48000, 44100, 32000, 22050, 16000, 11025, 8000};
    static const std::vector<int> channelCounts = {2, 1};

    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        const char *name = gst_structure_get_name(s);
        if (std::strcmp(name, "audio/x-raw") == 0) {
            const char *layout = gst_structure_get_string(s, "layout");
            if (layout && std::strcmp(layout, "interleaved") != 0)
                continue;
            for (const std::string &f : stringValues(gst_structure_get_value(s, "format"))) {
                WaveShape shape;
                if (!waveShapeOf(f, shape))
                    continue;
                // The device's own format when the wave format says it exactly (S16LE rather
                // than S16BE, S32LE rather than S24_32LE).
                const bool exact = audioFormatFor(shape) && f == audioFormatFor(shape);
                for (int rate : intValues(gst_structure_get_value(s, "rate"), commonRates))
                    for (int ch : intValues(gst_structure_get_value(s, "channels"), channelCounts)) {
                        if (rate <= 0 || ch <= 0 || ch > 8)
                            continue;
                        // One entry per wave format as the line shows it: formats of another
                        // byte order or sign, or fewer valid bits in the same container, read
                        // the same and give the same record; the best of them stays, where the
                        // first of them was listed.
                        const auto key = std::make_tuple(shape.isFloat, shape.bits, rate, ch);
                        auto it = seenAudio.find(key);
                        if (it == seenAudio.end()) {
                            seenAudio.emplace(key, AudioSeen{out.size(), shape.validBits, exact});
                            out.push_back(audioRecord(shape, rate, ch, f.c_str()));
                        } else if (shape.validBits > it->second.validBits
                                   || (shape.validBits == it->second.validBits && exact && !it->second.exact)) {
                            it->second.validBits = shape.validBits;
                            it->second.exact = exact;
                            out[it->second.pos] = audioRecord(shape, rate, ch, f.c_str());
                        }
                    }
            }
            continue;
        }
        std::vector<std::string> formats;
        const bool raw = std::strcmp(name, "video/x-raw") == 0;
        if (raw)
            formats = stringValues(gst_structure_get_value(s, "format"));
        else
            formats.emplace_back();
        int n = 0, d = 1;
        const bool hasRate = chosenFraction(gst_structure_get_value(s, "framerate"), n, d);
        if (!hasRate)
            n = 0, d = 1;
        for (const std::string &f : formats) {
            const VideoKind *k = findVideoKind(name, raw ? f.c_str() : nullptr);
            if (!k)
                continue;
            for (const Size &sz : frameSizes(s)) {
                if (sz.w <= 0 || sz.h <= 0)
                    continue;
                auto key = std::make_tuple(k, f, sz.w, sz.h);
                auto it = seen.find(key);
                if (it == seen.end()) {
                    seen.emplace(key, Seen{out.size(), n, d});
                    out.push_back(videoRecord(*k, raw ? f.c_str() : nullptr, sz, n, d));
                } else if (int64_t(n) * it->second.d > int64_t(it->second.n) * d) {
                    it->second.n = n, it->second.d = d;
                    out[it->second.pos] = videoRecord(*k, raw ? f.c_str() : nullptr, sz, n, d);
                }
            }
        }
    }
    return out;
}

bool FixedCapsToMediaType(GstCaps *caps, TMediaType &out)
{
    std::vector<TMediaType> v = CapsToMediaTypes(caps);
    if (v.empty())
        return false;
    out = std::move(v.front());
    return true;
}

CapsRef MediaTypeToCaps(const TMediaType &mt)
{
    if (mt.Caps && mt.Caps->caps)
        return CapsRef::Take(gst_caps_copy(mt.Caps->caps.get()));
    const TAMMediaType &a = mt.AMMediaType;
    if (const WAVEFORMATEX *wf = a.WaveFormat()) {
        WaveShape shape;
        shape.bits = shape.validBits = wf->wBitsPerSample;
        if (wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
            shape.isFloat = true;
        } else if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE && a.pbFormat.size() >= sizeof(WAVEFORMATEXTENSIBLE)) {
            WAVEFORMATEXTENSIBLE ext;
            std::memcpy(&ext, a.pbFormat.data(), sizeof ext);
            if (ext.SubFormat != MEDIASUBTYPE_PCM && ext.SubFormat != MEDIASUBTYPE_IEEE_FLOAT)
                return {};
            shape.isFloat = ext.SubFormat == MEDIASUBTYPE_IEEE_FLOAT;
            if (ext.wValidBitsPerSample)
                shape.validBits = ext.wValidBitsPerSample;
        } else if (wf->wFormatTag != WAVE_FORMAT_PCM) {
            return {};
        }
        if (!audioFormatFor(shape) || wf->nChannels == 0 || wf->nChannels > 8 || wf->nSamplesPerSec == 0
            || wf->nSamplesPerSec > INT32_MAX)
            return {};
        TMediaType r = audioRecord(shape, int(wf->nSamplesPerSec), wf->nChannels, nullptr);
        return CapsRef::Take(gst_caps_copy(r.Caps->caps.get()));
    }
    BITMAPINFOHEADER bmi;
    int64_t avg = 0;
    if (const VIDEOINFOHEADER *v = a.VideoInfo()) {
        bmi = v->bmiHeader, avg = v->AvgTimePerFrame;
    } else if (a.formattype == FORMAT_VideoInfo2 && a.pbFormat.size() >= sizeof(VIDEOINFOHEADER2)) {
        VIDEOINFOHEADER2 v2;
        std::memcpy(&v2, a.pbFormat.data(), sizeof v2);
        bmi = v2.bmiHeader, avg = v2.AvgTimePerFrame;
    } else {
        return {};
    }
    const VideoKind *k = findVideoKindBySubtype(a.subtype);
    if (!k || bmi.biWidth <= 0 || bmi.biHeight == 0)
        return {};
    const Size sz{bmi.biWidth, bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight};
    const FrameRate rate = FrameRateOf(avg);
    TMediaType r = videoRecord(*k, k->format, sz, rate.num, rate.den);
    return CapsRef::Take(gst_caps_copy(r.Caps->caps.get()));
}

} // namespace media
