// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what stands between the ASF muxer and the file.
//
// GStreamer's muxer leaves fields that other readers trip over: the Packet Length of a packet that
// is not full counts only the bytes used, the creation date is 3 hours early, the video stream has
// no bitrate and the maximum bitrate is the audio's alone. This rewrites each piece of the muxer's
// output as it passes (header, data packets, index) and keeps what is needed to finish the file
// when a write fails. Plain bytes in and out; it knows nothing of the pipeline.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace media {

class AsfConformer {
public:
    // Each data packet grows by its error correction data.
    static constexpr unsigned kAddedPerPacket = 3;

    // A new file: the recording's start (Unix time, microseconds) and what the profile asked of
    // each stream (bits per second).
    void start(int64_t startUnixUs, uint32_t videoBitrate, uint32_t audioBitrate);

    // Rewrites one buffer of the muxer's output (a header, a data packet or an index) into `out`.
    void transform(const uint8_t *data, size_t size, std::vector<uint8_t> &out);

    // The muxer goes back to fix fields of its header in place once the stream ends; those writes
    // (at `offset` in the muxer's own layout) are noted here instead of reaching the file, whose
    // header is laid out differently. Returns false when the write is not in the header.
    bool patch(uint64_t offset, const uint8_t *data, size_t size);
    // The header and data object start to write at offset 0 when the stream has ended: the
    // muxer's final values, with this file's packet count and size.
    std::vector<uint8_t> finalHeader();

    // Bytes the file holds once everything handed out so far is written.
    uint64_t bytesOut() const { return bytesOut_; }
    // Milliseconds of media in the packets handed out so far.
    uint32_t mediaMs() const { return lastSendMs_; }

    // After a failed write: truncates the file at `path` to its last whole packet and rewrites the
    // header in place with that packet count and duration, so the file is complete and seekable.
    // Returns false with a reason when the file could not be finished.
    bool finishAfterFailure(const std::string &path, std::string *error) const;

private:
    void rewriteHeader(const uint8_t *data, size_t size, std::vector<uint8_t> &out, bool final);
    void rewritePacket(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    // The current header with the given totals patched in (the broadcast flag cleared).
    std::vector<uint8_t> finishedHeader(uint64_t packets, uint64_t fileSize, uint64_t playMs) const;

    int64_t startUnixUs_ = 0;
    uint32_t videoBitrate_ = 0, audioBitrate_ = 0;
    uint32_t inPacketSize_ = 0;  // as the muxer writes them
    uint64_t preroll_ = 0;       // milliseconds
    std::vector<uint8_t> header_; // the header handed out, data object's start included
    std::vector<uint8_t> muxHeader_; // the muxer's, with its later fixes
    size_t headerObjectSize_ = 0;
    uint64_t packetsOut_ = 0;
    uint64_t bytesOut_ = 0;
    uint32_t lastSendMs_ = 0;
    // Latest presentation end (ms, preroll included) after each of the last packets, by packet
    // number modulo the ring's size: what the duration is when the file ends at that packet.
    static constexpr size_t kRing = 512;
    uint32_t endAfter_[kRing] = {};
    uint32_t maxEndMs_ = 0;
    uint32_t frameMs_[128] = {}; // a stream's last gap between objects, the length of its last one
    uint32_t lastPresMs_[128] = {};
};

} // namespace media
