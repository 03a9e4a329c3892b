// SPDX-License-Identifier: GPL-2.0-or-later
// Keeping the file as the muxer writes it: every buffer through the conformer, the header brought
// up to date as the file grows, and the user told when the space or the file system's size limit
// will soon run out.
#include "media/detail/WriterFileBin.h"

#include "media/MediaLog.h"
#include "media/detail/AsfWriterBin.h"
#include "media/detail/GstHandle.h"
#include "records/FileLimits.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace media {

namespace {

// Below this much recording time left on the target's volume the user is told.
constexpr uint32_t kLowSpaceWarnS = 60;
constexpr uint32_t kSpaceCheckEveryMs = 1000;

// Tells once per recording when the target's free space will last less than a minute at the rate
// the file grows, and once when the file will reach the largest size its file system takes (FAT's
// 4 GiB) within a minute. The write past that size fails, and the recording ends there as on a full
// disk, finished with what it holds.
void checkFreeSpace(GstElement *bin, FileKeeper &k)
{
    const uint32_t ms = k.conformer.mediaMs();
    if ((k.lowSpaceSaid && k.sizeLimitSaid) || ms < k.lastSpaceCheckMs + kSpaceCheckEveryMs || ms < 1000)
        return;
    k.lastSpaceCheckMs = ms;
    const QStorageInfo volume(QFileInfo(QString::fromStdString(k.location)).absolutePath());
    if (!volume.isValid())
        return;
    const double bytesPerS = double(k.conformer.bytesOut()) * 1000.0 / ms;
    if (bytesPerS <= 0)
        return;
    const uint64_t limit = FileSizeLimitOf(QString::fromUtf8(volume.fileSystemType()));
    if (!k.sizeLimitSaid && limit > 0) {
        const uint64_t written = k.conformer.bytesOut();
        const double left = written < limit ? double(limit - written) : 0.0;
        if (left < bytesPerS * kLowSpaceWarnS) {
            k.sizeLimitSaid = true;
            GstStructure *s = gst_structure_new(kSizeLimitMessage, "seconds-left", G_TYPE_INT, int(left / bytesPerS),
                                                "limit", G_TYPE_UINT64, guint64(limit), nullptr);
            gst_element_post_message(bin, gst_message_new_element(GST_OBJECT(bin), s));
        }
    }
    const qint64 free = volume.bytesAvailable();
    if (k.lowSpaceSaid || free < 0 || double(free) >= bytesPerS * kLowSpaceWarnS)
        return;
    k.lowSpaceSaid = true;
    GstStructure *s = gst_structure_new(kLowSpaceMessage, "seconds-left", G_TYPE_INT,
                                        int(double(free) / bytesPerS), "bytes-free", G_TYPE_INT64,
                                        gint64(free), nullptr);
    gst_element_post_message(bin, gst_message_new_element(GST_OBJECT(bin), s));
}

// About once a second of media the header is rewritten in place with what the file holds by now,
// so that a recording cut off at any moment says how long it is. The sink writes unbuffered in this
// same thread, so everything handed out before this buffer is on its way to the disk. One write of
// the whole header: should it be torn, old and new differ only in fields that both describe packets
// in the file.
void updateHeader(FileKeeper &k, const FileLock *lock)
{
    const std::vector<uint8_t> header = k.conformer.takeProgressHeader();
    if (header.empty() || k.location.empty())
        return;
    if (!k.headerFile) {
        // Opened through the name, so only while the name still leads to the file being written:
        // a file put in its place meanwhile is someone else's.
        if (lock && lock->held() && lock->identity(k.location) != FileLock::Identity::Same)
            return;
        k.headerFile = std::make_unique<QFile>(QString::fromStdString(k.location));
        // Read-write, so that the file is not truncated; a failure leaves the header as it was.
        if (!k.headerFile->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            qCWarning(lcMedia, "The header of %s cannot be brought up to date: %s", k.location.c_str(),
                      qPrintable(k.headerFile->errorString()));
            return;
        }
    }
    if (!k.headerFile->isOpen())
        return;
    if (!k.headerFile->seek(0)
        || k.headerFile->write(reinterpret_cast<const char *>(header.data()), qint64(header.size()))
               != qint64(header.size()))
        qCWarning(lcMedia, "The header of %s could not be brought up to date: %s", k.location.c_str(),
                  qPrintable(k.headerFile->errorString()));
}

} // namespace

// Once data has been written, a new segment is the muxer seeking back to fix its header: the fixes
// go to the conformer, and at the end of the stream the whole header, laid out as this file has
// it, is written over the first one.
GstPadProbeReturn conformEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    FileKeeper &k = *static_cast<WriterBin *>(data)->keeper;
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && k.conformer.bytesOut() > 0) {
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        k.patching = true;
        k.patchOffset = segment->start;
        return GST_PAD_PROBE_DROP;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && k.patching && !k.failed) {
        k.headerFile.reset();
        const std::vector<uint8_t> header = k.conformer.finalHeader();
        PadRef peer = PadRef::Take(gst_pad_get_peer(pad));
        if (peer && !header.empty()) {
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_BYTES);
            gst_pad_send_event(peer.get(), gst_event_new_segment(&segment));
            gst_pad_chain(peer.get(), gst_buffer_new_memdup(header.data(), header.size()));
        }
    }
    return GST_PAD_PROBE_OK;
}

// Every buffer the muxer hands the file sink passes through the conformer.
GstPadProbeReturn conformBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<WriterBin *>(data);
    FileKeeper &k = *self->keeper;
    if (k.failed)
        return GST_PAD_PROBE_DROP; // the file is finished; nothing may follow it
    // What came before this buffer is on the disk (the sink writes unbuffered, in this thread).
    if (!publishFile(self, true))
        return GST_PAD_PROBE_DROP;
    GstBuffer *in = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!in || !gst_buffer_map(in, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    if (k.patching) {
        k.conformer.patch(k.patchOffset, map.data, map.size);
        k.patchOffset += map.size;
        gst_buffer_unmap(in, &map);
        return GST_PAD_PROBE_DROP;
    }
    updateHeader(k, self->fileLock);
    k.conformer.transform(map.data, map.size, k.scratch);
    gst_buffer_unmap(in, &map);
    GstBuffer *out = gst_buffer_new_memdup(k.scratch.data(), k.scratch.size());
    gst_buffer_copy_into(out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    gst_buffer_unref(in);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    checkFreeSpace(GST_ELEMENT(self), k);
    return GST_PAD_PROBE_OK;
}

} // namespace media
