// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what stands between the ASF muxer and the file.
//
// GStreamer's muxer leaves fields that other readers trip over: the Packet Length of a packet that
// is not full counts only the bytes used, the creation date is 3 hours early, the streams' bitrates
// are the ones asked rather than those written, there is no frame rate, no codec list and no
// language list, and its header keeps saying "nothing written yet" until the very end. This
// rewrites each piece of the muxer's output as it passes (header, data packets, index), measures
// what the packets hold, and gives the header as it stands at any moment, so that the file can be
// brought up to date while it is written and finished when a write fails. Plain bytes in and out;
// it knows nothing of the pipeline.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace media {

// How the file is to describe one stream, from the profile.
struct AsfStreamPlan {
    uint32_t bitrate = 0;        // what the encoder is asked for, bits per second
    unsigned number = 0;         // 1 to 127; 0 keeps the muxer's number
    uint32_t bufferWindowMs = 0; // what a player is to buffer; 0: none given
    std::string language;        // RFC 1766 tag; empty: none given
};

struct AsfPlan {
    AsfStreamPlan video, audio;
    uint64_t avgTimePerFrame = 0; // the profile's, 100-ns units
};

// The largest number of bytes presented within any window of a given length that starts at an
// object's presentation time. Objects come nearly in presentation order (the streams interleave
// within the muxer's preroll); those well behind the newest are settled and let go.
class WindowPeak {
public:
    void reset(uint32_t windowMs);
    void add(uint32_t presentationMs, uint32_t bytes);
    uint64_t peakBytes() const;
    uint32_t windowMs() const { return window_; }

private:
    uint64_t sumFrom(size_t first) const;
    uint32_t window_ = 1000;
    std::deque<std::pair<uint32_t, uint32_t>> entries_; // (ms, bytes), in time order
    uint64_t settled_ = 0;
};

class AsfConformer {
public:
    // Each data packet grows by its error correction data.
    static constexpr unsigned kAddedPerPacket = 3;

    // A new file: the recording's start (Unix time, microseconds) and what the profile asks of the
    // streams.
    void start(int64_t startUnixUs, const AsfPlan &plan);

    // Rewrites one buffer of the muxer's output (a header, a data packet or an index) into `out`.
    void transform(const uint8_t *data, size_t size, std::vector<uint8_t> &out);

    // The muxer goes back to fix fields of its header in place once the stream ends; those writes
    // (at `offset` in the muxer's own layout) are noted here instead of reaching the file, whose
    // header is laid out differently. Returns false when the write is not in the header.
    bool patch(uint64_t offset, const uint8_t *data, size_t size);
    // The header and data object start to write at offset 0 when the stream has ended: the
    // muxer's final values, with this file's packet count and size and what was measured.
    std::vector<uint8_t> finalHeader();

    // While recording, once for every second of media handed out: the header and data object
    // start to write at offset 0, stating the packets handed out so far (still marked broadcast,
    // since the file is still growing). Empty when no update is due. It is the same size as the
    // header first handed out and differs from it only in fixed-size fields, so any mix of an
    // older and a newer one still describes packets that are in the file.
    std::vector<uint8_t> takeProgressHeader();

    // Bytes the file holds once everything handed out so far is written.
    uint64_t bytesOut() const { return bytesOut_; }
    // Milliseconds of media in the packets handed out so far.
    uint32_t mediaMs() const { return lastSendMs_; }
    // Where the first data packet starts in the file, the size of each, and how many were handed
    // out (0 until the header has passed).
    uint64_t dataStart() const { return header_.size(); }
    uint64_t packetSize() const { return inPacketSize_ ? inPacketSize_ + kAddedPerPacket : 0; }
    uint64_t packetsOut() const { return packetsOut_; }
    // The first byte of every data packet in the file.
    static constexpr uint8_t kPacketLead = 0x82;

    // After a failed write: truncates the file at `path` to its last whole packet and rewrites the
    // header in place with that packet count and duration, so the file is complete and seekable.
    // Returns false with a reason when the file could not be finished.
    bool finishAfterFailure(const std::string &path, std::string *error) const;

private:
    enum Kind : uint8_t { kNone, kVideo, kAudio };
    // What the packets of one stream hold so far.
    struct Measured {
        uint64_t bytes = 0;
        uint64_t objects = 0;
        uint32_t firstPresMs = 0, lastPresMs = 0, frameMs = 0; // frameMs: the last gap between objects
        uint32_t maxObject = 0;
        WindowPeak peak;
    };

    void rewriteHeader(const uint8_t *data, size_t size, std::vector<uint8_t> &out, bool final);
    void rewritePacket(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    void countPayload(unsigned stream, uint32_t presMs, uint32_t length, uint64_t offset,
                      uint32_t objectSize, bool hasReplicated);
    // Writes what was measured into the bitrate, extended stream and file property fields of a
    // header laid out as this file's is.
    void describeMeasured(std::vector<uint8_t> &h) const;
    // The current header with the given totals patched in; the broadcast flag cleared when the
    // file is finished.
    std::vector<uint8_t> headerWith(uint64_t packets, uint64_t fileSize, uint64_t playMs,
                                     bool finished) const;
    uint32_t declaredBitrate(Kind kind) const;
    const AsfStreamPlan &planOf(Kind kind) const { return kind == kVideo ? plan_.video : plan_.audio; }

    int64_t startUnixUs_ = 0;
    AsfPlan plan_;
    uint32_t inPacketSize_ = 0;  // as the muxer writes them
    uint64_t preroll_ = 0;       // milliseconds
    std::vector<uint8_t> header_; // the header handed out, data object's start included
    std::vector<uint8_t> muxHeader_; // the muxer's, with its later fixes
    size_t headerObjectSize_ = 0;
    uint64_t packetsOut_ = 0;
    uint64_t bytesOut_ = 0;
    uint32_t lastSendMs_ = 0;
    uint32_t progressSecond_ = 0; // the last whole second of media a progress header stated
    // Latest presentation end (ms, preroll included) after each of the last packets, by packet
    // number modulo the ring's size: what the duration is when the file ends at that packet.
    static constexpr size_t kRing = 512;
    uint32_t endAfter_[kRing] = {};
    uint32_t maxEndMs_ = 0;
    Kind kindOf_[128] = {};      // by the muxer's stream number
    uint8_t numberOf_[128] = {}; // the file's number for each of the muxer's
    Measured measured_[3];       // by kind
    WindowPeak totalPeak_;
};

} // namespace media
