// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/AsfConformer.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace media {

namespace {

using Guid = uint8_t[16];

// GUIDs in the byte order they have in a file.
constexpr Guid kHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                               0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kStreamBitrateProperties = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11,
                                           0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};
constexpr Guid kExtendedStreamProperties = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                            0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
constexpr Guid kVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kCodecList = {0x40, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11,
                             0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6};
constexpr Guid kCodecListReserved = {0x41, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11,
                                     0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6};
constexpr Guid kLanguageList = {0xA9, 0x46, 0x43, 0x7C, 0xE0, 0xEF, 0xFC, 0x4B,
                                0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85};

// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// What Windows' writer puts before every packet's payload parsing information: error correction
// present, two bytes of it, both zero. Readers that expect it are the strictest ones.
constexpr uint8_t kErrorCorrection[AsfConformer::kAddedPerPacket] = {0x82, 0x00, 0x00};

constexpr size_t kObjectHeader = 24;
constexpr size_t kDataObjectStart = 50;
constexpr uint32_t kFlagBroadcast = 1, kFlagSeekable = 2;

bool is(const uint8_t *p, size_t size, const Guid &g)
{
    return size >= 16 && std::memcmp(p, g, 16) == 0;
}

uint64_t rd(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void wr(uint8_t *p, int width, uint64_t v)
{
    for (int i = 0; i < width; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put(std::vector<uint8_t> &out, int width, uint64_t v)
{
    const size_t at = out.size();
    out.resize(at + width);
    wr(out.data() + at, width, v);
}

// Width in bytes of a field whose 2-bit length type is `type` (none, BYTE, WORD, DWORD).
int widthOf(unsigned type)
{
    static const int w[4] = {0, 1, 2, 4};
    return w[type & 3];
}

// UTF-16LE text as the header's strings carry it, its terminating NUL included.
void putText(std::vector<uint8_t> &out, const std::string &ascii)
{
    for (char c : ascii)
        put(out, 2, uint8_t(c));
    put(out, 2, 0);
}

// File Properties fields, by offset from the object's start.
constexpr size_t kFpFileId = 24, kFpFileSize = 40, kFpCreated = 48, kFpPackets = 56,
                 kFpPlay = 64, kFpSend = 72, kFpPreroll = 80, kFpFlags = 88, kFpMinPacket = 92,
                 kFpMaxPacket = 96, kFpMaxBitrate = 100, kFpSize = 104;

// Stream Properties fields, by offset from the object's start, and those of the format blocks
// that follow them (WAVEFORMATEX; the picture size, then BITMAPINFOHEADER).
constexpr size_t kSpType = 24, kSpFlags = 72, kSpFormat = 78, kSpMinSize = kSpFormat + 18;
constexpr size_t kWfxTag = kSpFormat, kWfxChannels = kSpFormat + 2, kWfxRate = kSpFormat + 4,
                 kWfxAvgBytes = kSpFormat + 8, kWfxBlockAlign = kSpFormat + 12,
                 kWfxBitsPerSample = kSpFormat + 14;
constexpr size_t kBih = kSpFormat + 11;
constexpr size_t kBihWidth = kBih + 4, kBihHeight = kBih + 8, kBihBitCount = kBih + 14,
                 kBihCompression = kBih + 16, kBihSizeImage = kBih + 20, kBihEnd = kBih + 40;

// Extended Stream Properties fields, by offset from the object's start.
constexpr size_t kEspStart = 24, kEspEnd = 32, kEspBitrate = 40, kEspBuffer = 44,
                 kEspAltBitrate = 52, kEspAltBuffer = 56, kEspMaxObject = 64, kEspFlags = 68,
                 kEspNumber = 72, kEspLanguage = 74, kEspTimePerFrame = 76, kEspMinSize = 88;
constexpr uint32_t kEspSeekable = 2;

constexpr uint16_t kWaveFormatWma2 = 0x0161;
constexpr uint32_t kFourccWmv2 = 0x32564D57; // "WMV2"

// Samples in one WMA v2 frame: the format fixes it by the sampling rate.
uint32_t wmaFrameSamples(uint32_t rate)
{
    if (rate <= 16000)
        return 512;
    if (rate <= 22050)
        return 1024;
    if (rate <= 48000)
        return 2048;
    return 4096;
}

// A sampling rate as players write it: "16", "22.05", "44.1".
std::string kiloHertz(uint32_t rate)
{
    std::string text = std::to_string(rate / 1000);
    if (uint32_t rest = rate % 1000) {
        std::string decimals = std::to_string(1000 + rest).substr(1);
        while (!decimals.empty() && decimals.back() == '0')
            decimals.pop_back();
        text += "." + decimals;
    }
    return text;
}

// A measured value, or the asked one where the measurement comes within 5 % of it.
uint64_t askedWhereMet(uint64_t measured, uint64_t asked)
{
    if (!measured)
        return asked;
    if (!asked)
        return measured;
    const uint64_t gap = measured > asked ? measured - asked : asked - measured;
    return gap * 20 <= asked ? asked : measured;
}

} // namespace

void WindowPeak::reset(uint32_t windowMs)
{
    window_ = windowMs ? windowMs : 1000;
    entries_.clear();
    settled_ = 0;
}

void WindowPeak::add(uint32_t presentationMs, uint32_t bytes)
{
    // Objects this far behind the newest one are taken to be all in.
    constexpr uint32_t kLateMs = 2000;
    auto at = entries_.end();
    while (at != entries_.begin() && std::prev(at)->first > presentationMs)
        --at;
    entries_.insert(at, {presentationMs, bytes});
    while (entries_.back().first >= entries_.front().first + window_ + kLateMs) {
        settled_ = std::max(settled_, sumFrom(0));
        entries_.pop_front();
    }
}

uint64_t WindowPeak::sumFrom(size_t first) const
{
    uint64_t sum = 0;
    const uint64_t end = uint64_t(entries_[first].first) + window_;
    for (size_t i = first; i < entries_.size() && entries_[i].first < end; ++i)
        sum += entries_[i].second;
    return sum;
}

uint64_t WindowPeak::peakBytes() const
{
    uint64_t best = settled_;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (i == 0 || entries_[i].first != entries_[i - 1].first)
            best = std::max(best, sumFrom(i));
    return best;
}

void AsfConformer::start(int64_t startUnixUs, const AsfPlan &plan)
{
    *this = AsfConformer();
    startUnixUs_ = startUnixUs;
    plan_ = plan;
    measured_[kVideo].peak.reset(plan.video.bufferWindowMs);
    measured_[kAudio].peak.reset(plan.audio.bufferWindowMs);
    totalPeak_.reset(std::max(plan.video.bufferWindowMs, plan.audio.bufferWindowMs));
}

void AsfConformer::transform(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
    out.clear();
    if (is(data, size, kHeader) && header_.empty()) {
        muxHeader_.assign(data, data + size);
        rewriteHeader(data, size, out, false);
        bytesOut_ += out.size();
        return;
    }
    if (is(data, size, kSimpleIndex) || is(data, size, kData) || inPacketSize_ == 0
        || size != inPacketSize_) {
        // The index refers to packets by number, which stay as they are.
        out.assign(data, data + size);
        bytesOut_ += size;
        return;
    }
    rewritePacket(data, size, out);
    bytesOut_ += out.size();
}

void AsfConformer::rewriteHeader(const uint8_t *data, size_t size, std::vector<uint8_t> &out,
                                 bool final)
{
    const uint64_t objectSize = rd(data + 16, 8);
    if (objectSize < 30 || objectSize > size) {
        out.assign(data, data + size); // not a header we can read: leave it as the muxer made it
        return;
    }
    // Streams first: their numbers and kinds go into objects before theirs.
    struct Stream {
        unsigned number; // the file's
        Kind kind;
        size_t at;       // its Stream Properties object in `data`
        uint64_t size;
    };
    std::vector<Stream> streams;
    for (size_t pos = 30; pos + kObjectHeader <= objectSize;) {
        const uint64_t osize = rd(data + pos + 16, 8);
        if (osize < kObjectHeader || pos + osize > objectSize)
            break;
        if (is(data + pos, osize, kStreamProperties) && osize >= kSpFormat) {
            const unsigned muxNumber = unsigned(rd(data + pos + kSpFlags, 2) & 0x7F);
            const Kind kind = is(data + pos + kSpType, 16, kVideoMedia)   ? kVideo
                              : is(data + pos + kSpType, 16, kAudioMedia) ? kAudio
                                                                          : kNone;
            kindOf_[muxNumber] = kind;
            numberOf_[muxNumber] = uint8_t(muxNumber);
            streams.push_back({muxNumber, kind, pos, osize});
        }
        pos += osize;
    }
    // The profile's numbers, where it gives one to each stream and no two share one.
    if (plan_.video.number && plan_.audio.number && plan_.video.number != plan_.audio.number
        && plan_.video.number < 128 && plan_.audio.number < 128) {
        size_t videos = 0, audios = 0, others = 0;
        for (const Stream &s : streams)
            ++(s.kind == kVideo ? videos : s.kind == kAudio ? audios : others);
        if (videos <= 1 && audios <= 1 && others == 0)
            for (Stream &s : streams) {
                const unsigned number = planOf(s.kind).number;
                numberOf_[s.number] = uint8_t(number);
                s.number = number;
            }
    }
    auto renumber = [this](uint8_t *field) {
        const unsigned from = field[0] & 0x7F;
        if (numberOf_[from])
            field[0] = uint8_t((field[0] & 0x80) | numberOf_[from]);
    };
    auto kindOfNumber = [&](unsigned number) {
        for (const Stream &s : streams)
            if (s.number == number)
                return s.kind;
        return kNone;
    };

    // The languages the profile gives, each once.
    std::vector<std::string> languages;
    auto languageIndex = [&](const std::string &language) -> int {
        for (size_t i = 0; i < languages.size(); ++i)
            if (languages[i] == language)
                return int(i);
        return -1;
    };
    for (const Stream &s : streams)
        if (s.kind != kNone && !planOf(s.kind).language.empty()
            && languageIndex(planOf(s.kind).language) < 0)
            languages.push_back(planOf(s.kind).language);

    out.assign(data, data + 30);
    uint32_t count = 0;
    size_t fileProperties = 0;
    bool codecListDone = false;
    auto addCodecList = [&] {
        // What players show as the streams' codecs: name, a line on the format, the codec's id.
        struct Entry {
            uint16_t type;
            std::string name, description;
            std::vector<uint8_t> info;
        };
        std::vector<std::pair<unsigned, Entry>> entries;
        for (const Stream &s : streams) {
            const uint8_t *o = data + s.at;
            if (s.kind == kVideo && s.size >= kBihEnd && rd(o + kBihCompression, 4) == kFourccWmv2) {
                const std::string size = std::to_string(int32_t(rd(o + kBihWidth, 4))) + " x "
                                         + std::to_string(int32_t(rd(o + kBihHeight, 4)));
                entries.push_back({s.number, {1, "Windows Media Video 8", size, {'W', 'M', 'V', '2'}}});
            } else if (s.kind == kAudio && s.size >= kSpMinSize && rd(o + kWfxTag, 2) == kWaveFormatWma2) {
                const uint32_t rate = uint32_t(rd(o + kWfxRate, 4));
                const uint64_t bytesPerS = rd(o + kWfxBlockAlign, 2) * uint64_t(rate) / wmaFrameSamples(rate);
                const unsigned channels = unsigned(rd(o + kWfxChannels, 2));
                const std::string description =
                    std::to_string((bytesPerS * 8 + 500) / 1000) + " kbps, " + kiloHertz(rate) + " kHz, "
                    + (channels == 1 ? std::string("mono") : channels == 2 ? std::string("stereo")
                                                                           : std::to_string(channels) + " channels");
                entries.push_back({s.number, {2, "Windows Media Audio V2", description,
                                              {uint8_t(kWaveFormatWma2 & 0xFF), uint8_t(kWaveFormatWma2 >> 8)}}});
            }
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        const size_t at = out.size();
        out.insert(out.end(), kCodecList, kCodecList + 16);
        put(out, 8, 0);
        out.insert(out.end(), kCodecListReserved, kCodecListReserved + 16);
        put(out, 4, entries.size());
        for (const auto &[number, e] : entries) {
            put(out, 2, e.type);
            put(out, 2, e.name.size() + 1);
            putText(out, e.name);
            put(out, 2, e.description.size() + 1);
            putText(out, e.description);
            put(out, 2, e.info.size());
            out.insert(out.end(), e.info.begin(), e.info.end());
        }
        wr(out.data() + at + 16, 8, out.size() - at);
        ++count;
        codecListDone = true;
    };

    for (size_t pos = 30; pos + kObjectHeader <= objectSize;) {
        const uint64_t osize = rd(data + pos + 16, 8);
        if (osize < kObjectHeader || pos + osize > objectSize)
            break;
        const uint8_t *o = data + pos;
        pos += osize;
        if (is(o, osize, kStreamBitrateProperties) || is(o, osize, kCodecList))
            continue; // written anew
        const size_t at = out.size();
        out.insert(out.end(), o, o + osize);
        ++count;
        uint8_t *n = out.data() + at;
        if (is(o, osize, kFileProperties) && osize == kFpSize) {
            fileProperties = at;
            // One record per stream, right after the file's properties; the values come later.
            out.insert(out.end(), kStreamBitrateProperties, kStreamBitrateProperties + 16);
            put(out, 8, 26 + 6 * streams.size());
            put(out, 2, streams.size());
            for (const Stream &s : streams) {
                put(out, 2, s.number);
                put(out, 4, s.kind == kNone ? 0 : planOf(s.kind).bitrate);
            }
            ++count;
        } else if (is(o, osize, kStreamProperties) && osize >= kSpFormat) {
            renumber(n + kSpFlags);
            const Kind kind = kindOf_[o[kSpFlags] & 0x7F];
            if (kind == kAudio && osize >= kSpMinSize && rd(n + kWfxTag, 2) == kWaveFormatWma2) {
                // WMA decodes to 16-bit samples. The byte rate stays the one the encoder was set to:
                // decoders choose their coding tables and noise bands from it, and a rate of whole
                // blocks (a little lower) makes them misread the spectrum at some rates.
                wr(n + kWfxBitsPerSample, 2, 16);
            } else if (kind == kVideo && osize >= kBihEnd) {
                const int64_t w = int32_t(rd(n + kBihWidth, 4)), h = int32_t(rd(n + kBihHeight, 4));
                const uint64_t bits = rd(n + kBihBitCount, 2);
                wr(n + kBihSizeImage, 4, uint64_t(std::abs(w * h)) * bits / 8);
            }
        } else if (is(o, osize, kHeaderExtension) && osize >= 46) {
            for (size_t e = 46; e + kObjectHeader <= osize;) {
                const uint64_t esize = rd(n + e + 16, 8);
                if (esize < kObjectHeader || e + esize > osize)
                    break;
                if (is(n + e, esize, kExtendedStreamProperties) && esize >= kEspMinSize) {
                    uint8_t *x = n + e;
                    renumber(x + kEspNumber);
                    const Kind kind = kindOfNumber(unsigned(rd(x + kEspNumber, 2)));
                    if (kind != kNone) {
                        const AsfStreamPlan &p = planOf(kind);
                        wr(x + kEspBitrate, 4, p.bitrate);
                        wr(x + kEspAltBitrate, 4, p.bitrate);
                        wr(x + kEspBuffer, 4, p.bufferWindowMs);
                        wr(x + kEspAltBuffer, 4, p.bufferWindowMs);
                        wr(x + kEspFlags, 4, rd(x + kEspFlags, 4) | kEspSeekable);
                        const int language = languageIndex(p.language);
                        if (language >= 0)
                            wr(x + kEspLanguage, 2, unsigned(language));
                        if (kind == kVideo)
                            wr(x + kEspTimePerFrame, 8, plan_.avgTimePerFrame);
                    }
                }
                e += esize;
            }
            if (!languages.empty()) {
                // The languages the streams point into, at the end of the extension's data.
                std::vector<uint8_t> list(kLanguageList, kLanguageList + 16);
                put(list, 8, 0);
                put(list, 2, languages.size());
                for (const std::string &language : languages) {
                    put(list, 1, 2 * (language.size() + 1));
                    putText(list, language);
                }
                wr(list.data() + 16, 8, list.size());
                out.insert(out.end(), list.begin(), list.end());
                n = out.data() + at;
                wr(n + 16, 8, osize + list.size());
                wr(n + 42, 4, rd(n + 42, 4) + list.size());
            }
            addCodecList();
        }
    }
    if (!codecListDone)
        addCodecList();
    wr(out.data() + 16, 8, out.size());
    wr(out.data() + 24, 4, count);
    headerObjectSize_ = out.size();

    if (fileProperties) {
        uint8_t *fp = out.data() + fileProperties;
        const uint32_t inPacket = uint32_t(rd(fp + kFpMaxPacket, 4));
        if (!inPacketSize_)
            inPacketSize_ = inPacket;
        preroll_ = rd(fp + kFpPreroll, 8);
        const uint32_t outPacket = inPacketSize_ + sizeof kErrorCorrection;
        wr(fp + kFpCreated, 8, kUnixEpochAsFileTime + uint64_t(startUnixUs_) * 10);
        wr(fp + kFpMinPacket, 4, outPacket);
        wr(fp + kFpMaxPacket, 4, outPacket);
        wr(fp + kFpMaxBitrate, 4, plan_.video.bitrate + uint64_t(plan_.audio.bitrate));
        if (final) {
            // The muxer counts its own bytes; the file holds ours.
            wr(fp + kFpPackets, 8, packetsOut_);
            wr(fp + kFpFileSize, 8, bytesOut_);
            // The muxer adds up its buffers' durations, which ends short of the last payload
            // wherever a stream has a gap (pictures lost to a busy machine, a device given up on):
            // the file plays to the end of what it holds.
            const uint64_t endMs = maxEndMs_;
            if (endMs > 0) {
                wr(fp + kFpPlay, 8, endMs * 10000);
                wr(fp + kFpSend, 8, (endMs > preroll_ ? endMs - preroll_ : 0) * 10000);
            }
        }
    }

    // The data object's start follows the header in the same buffer.
    const uint8_t *rest = data + objectSize;
    const size_t restSize = size - objectSize;
    if (is(rest, restSize, kData) && restSize >= kDataObjectStart) {
        const size_t at = out.size();
        out.insert(out.end(), rest, rest + restSize);
        if (final) {
            wr(out.data() + at + 16, 8, kDataObjectStart + packetsOut_ * (inPacketSize_ + sizeof kErrorCorrection));
            wr(out.data() + at + 40, 8, packetsOut_);
        }
    } else {
        out.insert(out.end(), rest, rest + restSize);
    }
    if (final)
        describeMeasured(out);
    else
        header_ = out;
}

void AsfConformer::countPayload(unsigned stream, uint32_t presMs, uint32_t length, uint64_t offset,
                                uint32_t objectSize, bool hasReplicated)
{
    const Kind kind = kindOf_[stream & 0x7F];
    if (kind == kNone)
        return;
    Measured &m = measured_[kind];
    if (hasReplicated && offset == 0) {
        if (m.objects == 0)
            m.firstPresMs = presMs;
        else if (presMs > m.lastPresMs)
            m.frameMs = presMs - m.lastPresMs;
        if (m.objects == 0 || presMs > m.lastPresMs)
            m.lastPresMs = presMs;
        ++m.objects;
        m.maxObject = std::max(m.maxObject, objectSize);
        maxEndMs_ = std::max(maxEndMs_, presMs + m.frameMs);
    }
    if (!hasReplicated)
        return;
    m.bytes += length;
    m.peak.add(presMs, length);
    totalPeak_.add(presMs, length);
}

void AsfConformer::rewritePacket(const uint8_t *p, size_t size, std::vector<uint8_t> &out)
{
    const bool hasCorrection = p[0] & 0x80;
    if (hasCorrection) {
        out.assign(p, p + size);
    } else {
        out.assign(kErrorCorrection, kErrorCorrection + sizeof kErrorCorrection);
        out.insert(out.end(), p, p + size);
    }
    const size_t packetSize = out.size();
    uint8_t *q = out.data();
    size_t pos = 1 + (q[0] & 0x0F);
    auto fits = [&](size_t n) { return pos + n <= packetSize; };
    if (!fits(2))
        return;
    const uint8_t ltf = q[pos], pf = q[pos + 1];
    pos += 2;
    const int lenW = widthOf(ltf >> 5), seqW = widthOf(ltf >> 1), padW = widthOf(ltf >> 3);
    if (!fits(lenW + seqW + padW + 6))
        return;
    // The whole packet, padding included: the muxer writes only the bytes it used.
    if (lenW)
        wr(q + pos, lenW, packetSize);
    pos += lenW + seqW;
    const uint64_t padding = rd(q + pos, padW);
    pos += padW;
    const uint32_t sendMs = uint32_t(rd(q + pos, 4));
    pos += 6;
    const size_t end = padding < packetSize ? packetSize - size_t(padding) : 0;

    const int repW = widthOf(pf), offW = widthOf(pf >> 2), objW = widthOf(pf >> 4);
    unsigned payloads = 1;
    int payloadLenW = 0;
    if (ltf & 1) {
        if (!fits(1))
            return;
        payloads = q[pos] & 0x3F;
        payloadLenW = widthOf(q[pos] >> 6);
        ++pos;
    }
    for (unsigned i = 0; i < payloads; ++i) {
        if (!fits(1 + objW + offW + repW))
            break;
        const unsigned stream = q[pos] & 0x7F;
        uint8_t *numberField = q + pos;
        pos += 1 + objW;
        const uint64_t offset = rd(q + pos, offW);
        pos += offW;
        const uint64_t repLen = rd(q + pos, repW);
        pos += repW;
        if (!fits(repLen))
            break;
        const bool replicated = repLen >= 8;
        const uint32_t objectSize = replicated ? uint32_t(rd(q + pos, 4)) : 0;
        const uint32_t pres = replicated ? uint32_t(rd(q + pos + 4, 4)) : 0;
        pos += repLen;
        uint64_t len = end > pos ? end - pos : 0;
        if (payloadLenW) {
            if (!fits(payloadLenW))
                break;
            len = rd(q + pos, payloadLenW);
            pos += payloadLenW;
        }
        countPayload(stream, pres, uint32_t(len), offset, objectSize, replicated);
        if (numberOf_[stream])
            numberField[0] = uint8_t((numberField[0] & 0x80) | numberOf_[stream]);
        pos += len;
    }
    lastSendMs_ = std::max(lastSendMs_, sendMs);
    endAfter_[packetsOut_ % kRing] = maxEndMs_;
    ++packetsOut_;
}

uint32_t AsfConformer::declaredBitrate(Kind kind) const
{
    const Measured &m = measured_[kind];
    const uint64_t spanMs = m.objects ? uint64_t(m.lastPresMs) + m.frameMs - m.firstPresMs : 0;
    const uint64_t measured = spanMs ? m.bytes * 8000 / spanMs : 0;
    return uint32_t(std::min<uint64_t>(askedWhereMet(measured, planOf(kind).bitrate), UINT32_MAX));
}

void AsfConformer::describeMeasured(std::vector<uint8_t> &h) const
{
    if (h.size() < headerObjectSize_)
        return;
    uint64_t declaredSum = 0;
    for (Kind kind : {kVideo, kAudio})
        if (measured_[kind].objects)
            declaredSum += declaredBitrate(kind);
    auto kindOfNumber = [this](unsigned number) {
        for (unsigned mux = 0; mux < 128; ++mux)
            if (kindOf_[mux] != kNone && numberOf_[mux] == number)
                return kindOf_[mux];
        return kNone;
    };
    for (size_t pos = 30; pos + kObjectHeader <= headerObjectSize_;) {
        uint8_t *o = h.data() + pos;
        const uint64_t osize = rd(o + 16, 8);
        if (osize < kObjectHeader || pos + osize > headerObjectSize_)
            break;
        pos += osize;
        if (is(o, osize, kFileProperties) && osize == kFpSize) {
            // Never below the sum of the streams' rates, nor the whole file's average, nor what any
            // buffer window of the file really carries.
            uint64_t totalBytes = 0, firstMs = UINT32_MAX, endMs = 0;
            for (Kind kind : {kVideo, kAudio}) {
                const Measured &m = measured_[kind];
                if (!m.objects)
                    continue;
                totalBytes += m.bytes;
                firstMs = std::min<uint64_t>(firstMs, m.firstPresMs);
                endMs = std::max<uint64_t>(endMs, uint64_t(m.lastPresMs) + m.frameMs);
            }
            if (!totalBytes)
                continue;
            const uint64_t average = endMs > firstMs ? totalBytes * 8000 / (endMs - firstMs) : 0;
            const uint64_t peak = totalPeak_.peakBytes() * 8000 / totalPeak_.windowMs();
            const uint64_t maximum = std::max({declaredSum, average, peak});
            wr(o + kFpMaxBitrate, 4, std::min<uint64_t>(maximum, UINT32_MAX));
        } else if (is(o, osize, kStreamBitrateProperties) && osize >= 26) {
            const size_t records = rd(o + 24, 2);
            for (size_t i = 0; i < records && 26 + 6 * (i + 1) <= osize; ++i) {
                uint8_t *r = o + 26 + 6 * i;
                const Kind kind = kindOfNumber(unsigned(rd(r, 2) & 0x7F));
                if (kind != kNone && measured_[kind].objects)
                    wr(r + 2, 4, declaredBitrate(kind));
            }
        } else if (is(o, osize, kHeaderExtension) && osize >= 46) {
            for (size_t e = 46; e + kObjectHeader <= osize;) {
                uint8_t *x = o + e;
                const uint64_t esize = rd(x + 16, 8);
                if (esize < kObjectHeader || e + esize > osize)
                    break;
                e += esize;
                if (!is(x, esize, kExtendedStreamProperties) || esize < kEspMinSize)
                    continue;
                const Kind kind = kindOfNumber(unsigned(rd(x + kEspNumber, 2)));
                if (kind == kNone || !measured_[kind].objects)
                    continue;
                const Measured &m = measured_[kind];
                const uint32_t rate = declaredBitrate(kind);
                const uint64_t peak = m.peak.peakBytes() * 8000 / m.peak.windowMs();
                // Times as the packets give them, less the preroll.
                auto lessPreroll = [this](uint64_t ms) { return ms > preroll_ ? ms - preroll_ : 0; };
                wr(x + kEspStart, 8, lessPreroll(m.firstPresMs));
                wr(x + kEspEnd, 8, lessPreroll(uint64_t(m.lastPresMs) + m.frameMs));
                wr(x + kEspBitrate, 4, rate);
                // The rate the stream's most demanding buffer window asks for.
                wr(x + kEspAltBitrate, 4, std::min<uint64_t>(std::max<uint64_t>(rate, peak), UINT32_MAX));
                wr(x + kEspMaxObject, 4, m.maxObject);
                if (kind == kVideo && m.objects > 1) {
                    const uint64_t measuredFrame =
                        (uint64_t(m.lastPresMs) - m.firstPresMs) * 10000 / (m.objects - 1);
                    wr(x + kEspTimePerFrame, 8, askedWhereMet(measuredFrame, plan_.avgTimePerFrame));
                }
            }
        }
    }
}

bool AsfConformer::patch(uint64_t offset, const uint8_t *data, size_t size)
{
    if (offset + size > muxHeader_.size())
        return false;
    std::memcpy(muxHeader_.data() + offset, data, size);
    return true;
}

std::vector<uint8_t> AsfConformer::finalHeader()
{
    std::vector<uint8_t> out;
    if (!muxHeader_.empty())
        rewriteHeader(muxHeader_.data(), muxHeader_.size(), out, true);
    return out;
}

std::vector<uint8_t> AsfConformer::takeProgressHeader()
{
    const uint32_t second = lastSendMs_ / 1000;
    if (header_.size() < headerObjectSize_ + kDataObjectStart || !packetsOut_ || second <= progressSecond_)
        return {};
    progressSecond_ = second;
    const uint64_t last = packetsOut_ - 1;
    return headerWith(packetsOut_, bytesOut_, endAfter_[last % kRing], false);
}

std::vector<uint8_t> AsfConformer::headerWith(uint64_t packets, uint64_t fileSize, uint64_t playMs,
                                              bool finished) const
{
    std::vector<uint8_t> h = header_;
    const uint32_t packetSize = inPacketSize_ + sizeof kErrorCorrection;
    for (size_t pos = 30; pos + kObjectHeader <= headerObjectSize_;) {
        const uint64_t osize = rd(h.data() + pos + 16, 8);
        if (osize < kObjectHeader)
            break;
        if (is(h.data() + pos, osize, kFileProperties) && osize == kFpSize) {
            uint8_t *fp = h.data() + pos;
            wr(fp + kFpFileSize, 8, fileSize);
            wr(fp + kFpPackets, 8, packets);
            wr(fp + kFpPlay, 8, playMs * 10000);
            wr(fp + kFpSend, 8, (playMs > preroll_ ? playMs - preroll_ : 0) * 10000);
            if (finished) {
                const uint32_t flags = uint32_t(rd(fp + kFpFlags, 4));
                wr(fp + kFpFlags, 4, (flags & ~kFlagBroadcast) | kFlagSeekable);
            }
        }
        pos += osize;
    }
    if (h.size() >= headerObjectSize_ + kDataObjectStart) {
        uint8_t *d = h.data() + headerObjectSize_;
        wr(d + 16, 8, kDataObjectStart + packets * packetSize);
        wr(d + 40, 8, packets);
    }
    describeMeasured(h);
    return h;
}

bool AsfConformer::finishAfterFailure(const std::string &path, std::string *error) const
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why.toStdString();
        return false;
    };
    if (header_.size() < headerObjectSize_ + kDataObjectStart || !inPacketSize_)
        return fail(QStringLiteral("no header was written"));
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadWrite))
        return fail(f.errorString());
    const uint64_t packetSize = inPacketSize_ + sizeof kErrorCorrection;
    const uint64_t dataStart = header_.size();
    const uint64_t onDisk = uint64_t(std::max<qint64>(f.size(), 0));
    uint64_t packets = onDisk > dataStart ? (onDisk - dataStart) / packetSize : 0;
    packets = std::min(packets, packetsOut_);
    // The duration is that of the packets that reached the disk.
    uint64_t playMs = 0;
    if (packets > 0) {
        const uint64_t last = packets - 1;
        playMs = packetsOut_ - last <= kRing ? endAfter_[last % kRing] : maxEndMs_;
    }
    const uint64_t fileSize = dataStart + packets * packetSize;
    // Cutting off the partly written packet frees room; the header keeps its size, so it fits.
    if (!f.resize(qint64(fileSize)))
        return fail(f.errorString());
    const std::vector<uint8_t> h = headerWith(packets, fileSize, playMs, true);
    if (!f.seek(0) || f.write(reinterpret_cast<const char *>(h.data()), qint64(h.size())) != qint64(h.size())
        || !f.flush())
        return fail(f.errorString());
    f.close();
    return true;
}

} // namespace media
