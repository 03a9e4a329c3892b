// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/AsfConformer.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cstring>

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

// File Properties fields, by offset from the object's start.
constexpr size_t kFpFileId = 24, kFpFileSize = 40, kFpCreated = 48, kFpPackets = 56,
                 kFpPlay = 64, kFpSend = 72, kFpPreroll = 80, kFpFlags = 88, kFpMinPacket = 92,
                 kFpMaxPacket = 96, kFpMaxBitrate = 100, kFpSize = 104;

} // namespace

void AsfConformer::start(int64_t startUnixUs, uint32_t videoBitrate, uint32_t audioBitrate)
{
    *this = AsfConformer();
    startUnixUs_ = startUnixUs;
    videoBitrate_ = videoBitrate;
    audioBitrate_ = audioBitrate;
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
    // Stream numbers and kinds first: the bitrate record goes before the streams' objects.
    struct StreamKind {
        unsigned number;
        bool video;
    };
    std::vector<StreamKind> streams;
    for (size_t pos = 30; pos + kObjectHeader <= objectSize;) {
        const uint64_t osize = rd(data + pos + 16, 8);
        if (osize < kObjectHeader || pos + osize > objectSize)
            break;
        if (is(data + pos, osize, kStreamProperties) && osize >= kObjectHeader + 50)
            streams.push_back({unsigned(rd(data + pos + kObjectHeader + 48, 2) & 0x7F),
                               is(data + pos + kObjectHeader, 16, kVideoMedia)});
        pos += osize;
    }
    auto bitrateOf = [&](unsigned number) -> uint32_t {
        for (const StreamKind &s : streams)
            if (s.number == number)
                return s.video ? videoBitrate_ : audioBitrate_;
        return 0;
    };
    uint32_t sum = 0;
    for (const StreamKind &s : streams)
        sum += s.video ? videoBitrate_ : audioBitrate_;

    out.assign(data, data + 30);
    uint32_t count = 0;
    size_t fileProperties = 0;
    for (size_t pos = 30; pos + kObjectHeader <= objectSize;) {
        const uint64_t osize = rd(data + pos + 16, 8);
        if (osize < kObjectHeader || pos + osize > objectSize)
            break;
        const uint8_t *o = data + pos;
        pos += osize;
        if (is(o, osize, kStreamBitrateProperties))
            continue; // written anew below
        const size_t at = out.size();
        out.insert(out.end(), o, o + osize);
        ++count;
        if (is(o, osize, kFileProperties) && osize == kFpSize) {
            fileProperties = at;
            // One record per stream, right after the file's properties.
            out.insert(out.end(), kStreamBitrateProperties, kStreamBitrateProperties + 16);
            put(out, 8, 26 + 6 * streams.size());
            put(out, 2, streams.size());
            for (const StreamKind &s : streams) {
                put(out, 2, s.number);
                put(out, 4, s.video ? videoBitrate_ : audioBitrate_);
            }
            ++count;
        } else if (is(o, osize, kHeaderExtension) && osize >= 46) {
            uint8_t *ext = out.data() + at;
            for (size_t e = 46; e + kObjectHeader <= osize;) {
                const uint64_t esize = rd(ext + e + 16, 8);
                if (esize < kObjectHeader || e + esize > osize)
                    break;
                if (is(ext + e, esize, kExtendedStreamProperties) && esize >= kObjectHeader + 64) {
                    uint8_t *body = ext + e + kObjectHeader;
                    const uint32_t rate = bitrateOf(unsigned(rd(body + 48, 2)));
                    if (rate)
                        wr(body + 16, 4, rate); // Data Bitrate
                }
                e += esize;
            }
        }
    }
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
        wr(fp + kFpMaxBitrate, 4, sum);
        if (final) {
            // The muxer counts its own bytes; the file holds ours.
            wr(fp + kFpPackets, 8, packetsOut_);
            wr(fp + kFpFileSize, 8, bytesOut_);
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
    if (!final)
        header_ = out;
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
        pos += 1 + objW;
        const uint64_t offset = rd(q + pos, offW);
        pos += offW;
        const uint64_t repLen = rd(q + pos, repW);
        pos += repW;
        if (!fits(repLen))
            break;
        if (offset == 0 && repLen >= 8) {
            const uint32_t pres = uint32_t(rd(q + pos + 4, 4));
            if (lastPresMs_[stream] && pres > lastPresMs_[stream])
                frameMs_[stream] = pres - lastPresMs_[stream];
            lastPresMs_[stream] = pres;
            maxEndMs_ = std::max(maxEndMs_, pres + frameMs_[stream]);
        }
        pos += repLen;
        uint64_t len = end > pos ? end - pos : 0;
        if (payloadLenW) {
            if (!fits(payloadLenW))
                break;
            len = rd(q + pos, payloadLenW);
            pos += payloadLenW;
        }
        pos += len;
    }
    lastSendMs_ = std::max(lastSendMs_, sendMs);
    endAfter_[packetsOut_ % kRing] = maxEndMs_;
    ++packetsOut_;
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

std::vector<uint8_t> AsfConformer::finishedHeader(uint64_t packets, uint64_t fileSize,
                                                  uint64_t playMs) const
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
            uint32_t flags = uint32_t(rd(fp + kFpFlags, 4));
            wr(fp + kFpFlags, 4, (flags & ~kFlagBroadcast) | kFlagSeekable);
        }
        pos += osize;
    }
    if (h.size() >= headerObjectSize_ + kDataObjectStart) {
        uint8_t *d = h.data() + headerObjectSize_;
        wr(d + 16, 8, kDataObjectStart + packets * packetSize);
        wr(d + 40, 8, packets);
    }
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
    const std::vector<uint8_t> h = finishedHeader(packets, fileSize, playMs);
    if (!f.seek(0) || f.write(reinterpret_cast<const char *>(h.data()), qint64(h.size())) != qint64(h.size())
        || !f.flush())
        return fail(f.errorString());
    f.close();
    return true;
}

} // namespace media
