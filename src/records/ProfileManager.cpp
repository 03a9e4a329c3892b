// SPDX-License-Identifier: GPL-2.0-or-later
// The profile manager: system profiles by GUID, saved as PRX-style text, and a strict parser that
// turns a (rewritten) text back into a profile only when the writer can encode what it describes.

#include "records/ProfileManager.h"

#include "records/FrameFormat.h"
#include "records/WmvSystemProfiles.h"

#include <QDomDocument>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

namespace {

// Limits on outside text: a real profile is a few kilobytes with a dozen elements.
constexpr qsizetype kMaxTextLength = 64 * 1024;
constexpr int kMaxDepth = 16;
constexpr int kMaxElements = 256;

// What the encoders take.
constexpr int64_t kMinAvgTimePerFrame = 83333;    // 120 frames per second
constexpr int64_t kMaxAvgTimePerFrame = 10000000; // 1 frame per second
constexpr int kWaveFormatWma2 = 0x0161;

const QString kAudioMajorType = MEDIATYPE_Audio.ToString();
const QString kVideoMajorType = MEDIATYPE_Video.ToString();
const QString kWma2SubType = WMMEDIASUBTYPE_WMAudioV2.ToString();
const QString kWmv2SubType = WMMEDIASUBTYPE_WMV2.ToString();

bool sameGuid(const TGUID &a, const TGUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
           && std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Plain decimal integer, optional minus sign, nothing else (no spaces, no "+", no separators).
std::optional<int64_t> parseInteger(const QString &text)
{
    if (text.isEmpty() || text.size() > 19)
        return std::nullopt;
    int i = 0;
    const bool negative = text[0] == u'-';
    if (negative)
        i = 1;
    if (i >= text.size())
        return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > INT32_MAX * int64_t(1000)) // far beyond any field here; keeps the sum bounded
            return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<int64_t> intAttribute(const QDomElement &e, const char *name)
{
    if (!e.hasAttribute(QLatin1String(name)))
        return std::nullopt;
    return parseInteger(e.attribute(QLatin1String(name)));
}

// A positive value that fits the signed 32-bit fields of the settings.
std::optional<int32_t> positiveInt32(const QDomElement &e, const char *name)
{
    const auto v = intAttribute(e, name);
    if (!v || *v <= 0 || *v > INT32_MAX)
        return std::nullopt;
    return int32_t(*v);
}

std::vector<QDomElement> childElements(const QDomElement &parent)
{
    std::vector<QDomElement> out;
    for (QDomElement c = parent.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        out.push_back(c);
    return out;
}

bool isElement(const std::vector<QDomElement> &list, size_t index, const char *tag)
{
    return index < list.size() && list[index].tagName() == QLatin1String(tag);
}

bool sameGuidText(const QDomElement &e, const char *attribute, const QString &guid)
{
    return e.attribute(QLatin1String(attribute)).compare(guid, Qt::CaseInsensitive) == 0;
}

// Well-formed, no document type (no entity expansion of any kind), bounded depth and size.
bool acceptableShape(const QString &text)
{
    QXmlStreamReader reader(text);
    int depth = 0;
    int elements = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return false;
        case QXmlStreamReader::StartElement:
            if (++depth > kMaxDepth || ++elements > kMaxElements)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return !reader.hasError() && elements > 0;
}

// A rectangle that covers exactly the frame (left/top as given, width and height the frame's).
bool rectCoversFrame(const QDomElement &rect, int32_t width, int32_t height)
{
    const auto left = intAttribute(rect, "left");
    const auto top = intAttribute(rect, "top");
    const auto right = intAttribute(rect, "right");
    const auto bottom = intAttribute(rect, "bottom");
    if (!left || !top || !right || !bottom)
        return false;
    return *right - *left == width && *bottom - *top == height;
}

// What a stream's configuration says of how the file describes it. Values that are missing or
// out of range are left out (the writer then describes the stream its own way); they never make
// the profile unusable, since they change nothing of what is encoded.
struct StreamDescription {
    int number = 0;
    int32_t bufferWindow = 0;
    QString language;
};

StreamDescription describedStream(const QDomElement &stream)
{
    StreamDescription d;
    const auto number = intAttribute(stream, "streamnumber");
    if (number && *number >= 1 && *number <= 127)
        d.number = int(*number);
    // An hour is far beyond any player's buffer; a larger value is taken for a mistake.
    const auto window = intAttribute(stream, "bufferwindow");
    if (window && *window > 0 && *window <= 3600 * 1000)
        d.bufferWindow = int32_t(*window);
    const QString language = stream.attribute(QStringLiteral("rfc1766langid"));
    const bool tagLike = !language.isEmpty() && language.size() <= 35
                         && std::all_of(language.begin(), language.end(), [](QChar c) {
                                return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'-');
                            });
    if (tagLike)
        d.language = language;
    return d;
}

bool parseAudio(const QDomElement &stream, WMProfileSettings &s)
{
    if (stream.tagName() != QLatin1String("streamconfig")
        || !sameGuidText(stream, "majortype", kAudioMajorType))
        return false;
    const auto bitrate = positiveInt32(stream, "bitrate");
    if (!bitrate)
        return false;
    const auto children = childElements(stream);
    if (children.size() != 1 || !isElement(children, 0, "wmmediatype")
        || !sameGuidText(children[0], "subtype", kWma2SubType))
        return false;
    const auto formats = childElements(children[0]);
    if (formats.size() != 1 || !isElement(formats, 0, "waveformatex"))
        return false;
    const QDomElement &wfx = formats[0];

    const QString tagText = wfx.attribute(QStringLiteral("wFormatTag"));
    std::optional<int64_t> tag;
    if (tagText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        bool ok = false;
        const uint v = tagText.mid(2).toUInt(&ok, 16);
        if (ok && tagText.size() <= 6)
            tag = v;
    } else {
        tag = parseInteger(tagText);
    }
    if (!tag || *tag != kWaveFormatWma2)
        return false;

    const auto channels = intAttribute(wfx, "nChannels");
    const auto rate = intAttribute(wfx, "nSamplesPerSec");
    const auto bits = intAttribute(wfx, "wBitsPerSample");
    if (!channels || (*channels != 1 && *channels != 2))
        return false;
    static const int64_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    if (!rate || std::find(std::begin(rates), std::end(rates), *rate) == std::end(rates))
        return false;
    if (!bits || *bits != 16)
        return false;

    s.AudioCodec = QStringLiteral("wmav2");
    s.AudioBitrate = *bitrate;
    s.AudioSampleRate = int32_t(*rate);
    s.AudioChannels = int32_t(*channels);
    const StreamDescription d = describedStream(stream);
    s.AudioStreamNumber = d.number;
    s.AudioBufferWindow = d.bufferWindow;
    s.AudioLanguage = d.language;
    return true;
}

bool parseVideo(const QDomElement &stream, WMProfileSettings &s)
{
    if (stream.tagName() != QLatin1String("streamconfig")
        || !sameGuidText(stream, "majortype", kVideoMajorType))
        return false;
    const auto bitrate = positiveInt32(stream, "bitrate");
    if (!bitrate)
        return false;
    const auto children = childElements(stream);
    if (children.size() != 2 || !isElement(children, 0, "videomediaprops")
        || !isElement(children, 1, "wmmediatype")
        || !sameGuidText(children[1], "subtype", kWmv2SubType))
        return false;
    const auto media = childElements(children[1]);
    if (media.size() != 1 || !isElement(media, 0, "videoinfoheader"))
        return false;
    const QDomElement &vih = media[0];
    if (!positiveInt32(vih, "dwbitrate"))
        return false;
    const auto avgTime = intAttribute(vih, "avgtimeperframe");
    if (!avgTime || *avgTime < kMinAvgTimePerFrame || *avgTime > kMaxAvgTimePerFrame)
        return false;

    const auto parts = childElements(vih);
    if (parts.size() != 3 || !isElement(parts, 0, "rcsource") || !isElement(parts, 1, "rctarget")
        || !isElement(parts, 2, "bitmapinfoheader"))
        return false;
    const QDomElement &bih = parts[2];
    const auto width = intAttribute(bih, "biwidth");
    const auto height = intAttribute(bih, "biheight");
    auto sizeOk = [](const std::optional<int64_t> &v) {
        return v && *v >= kMinFrameSize && *v <= kMaxFrameSize && *v % 2 == 0;
    };
    if (!sizeOk(width) || !sizeOk(height))
        return false;
    if (bih.attribute(QStringLiteral("bicompression")) != QLatin1String("WMV2"))
        return false;
    if (!rectCoversFrame(parts[0], int32_t(*width), int32_t(*height))
        || !rectCoversFrame(parts[1], int32_t(*width), int32_t(*height)))
        return false;

    s.VideoCodec = QStringLiteral("wmv2");
    s.VideoBitrate = *bitrate;
    s.Width = int32_t(*width);
    s.Height = int32_t(*height);
    s.AvgTimePerFrame = *avgTime;
    const StreamDescription d = describedStream(stream);
    s.VideoStreamNumber = d.number;
    s.VideoBufferWindow = d.bufferWindow;
    s.VideoLanguage = d.language;
    return true;
}

std::optional<WMProfileSettings> parseProfile(const std::u16string &text)
{
    if (text.empty() || qsizetype(text.size()) > kMaxTextLength)
        return std::nullopt;
    // The code units as given: fromUtf16 would read a leading U+FFFE as a byte-order mark and parse
    // the byte-swapped text, which is not the text the profile then holds.
    const QString qtext(reinterpret_cast<const QChar *>(text.data()), qsizetype(text.size()));
    if (!acceptableShape(qtext))
        return std::nullopt;
    QDomDocument doc;
    if (!doc.setContent(qtext))
        return std::nullopt;
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("profile"))
        return std::nullopt;
    const auto streams = childElements(root);
    if (streams.size() != 2)
        return std::nullopt;
    WMProfileSettings s;
    if (!parseAudio(streams[0], s) || !parseVideo(streams[1], s))
        return std::nullopt;
    // Two streams under one number cannot both be in the file as numbered.
    if (s.AudioStreamNumber == s.VideoStreamNumber)
        s.AudioStreamNumber = s.VideoStreamNumber = 0;
    return s;
}

class Profile final : public IWMProfile {
public:
    Profile(const TGUID &id, std::u16string text, const WMProfileSettings &settings)
        : id_(id), text_(std::move(text)), settings_(settings)
    {
    }
    const WMProfileSettings &Settings() const override { return settings_; }
    TGUID ProfileID() const override { return id_; }
    std::u16string Text() const override { return text_; }

private:
    TGUID id_;
    std::u16string text_;
    WMProfileSettings settings_;
};

class ProfileManager final : public IWMProfileManager {
public:
    std::shared_ptr<IWMProfile> LoadProfileByID(const TGUID &id) override
    {
        for (const auto &p : media::SystemProfileTexts()) {
            if (!sameGuid(p.id, id))
                continue;
            std::u16string text(p.text);
            const auto settings = parseProfile(text);
            if (!settings)
                return nullptr;
            return std::make_shared<Profile>(p.id, std::move(text), *settings);
        }
        return nullptr;
    }

    bool SaveProfile(const IWMProfile &profile, char16_t *buffer, uint32_t *length) override
    {
        if (!length)
            return false;
        const std::u16string text = profile.Text();
        const uint64_t needed = uint64_t(text.size()) + 1;
        if (needed > UINT32_MAX)
            return false;
        if (!buffer) {
            *length = uint32_t(needed);
            return true;
        }
        if (*length < needed) {
            *length = uint32_t(needed);
            return false;
        }
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = u'\0';
        *length = uint32_t(needed);
        return true;
    }

    std::shared_ptr<IWMProfile> LoadProfileByData(const std::u16string &text) override
    {
        try {
            // Whatever the caller passed, a profile only ever holds its text up to a NUL.
            std::u16string body = text.substr(0, text.find(u'\0'));
            const auto settings = parseProfile(body);
            if (!settings)
                return nullptr;
            return std::make_shared<Profile>(TGUID{}, std::move(body), *settings);
        } catch (...) {
            // Outside text never raises: no profile is the answer the caller falls back on.
            return nullptr;
        }
    }
};

} // namespace

int WMProfileSettings::FpsNumerator() const
{
    return FrameRateOf(AvgTimePerFrame).num;
}

int WMProfileSettings::FpsDenominator() const
{
    return FrameRateOf(AvgTimePerFrame).den;
}

std::unique_ptr<IWMProfileManager> WMCreateProfileManager()
{
    return std::make_unique<ProfileManager>();
}
