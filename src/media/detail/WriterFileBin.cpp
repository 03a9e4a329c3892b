// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/WriterFileBin.h"

#include "media/MediaLog.h"
#include "media/detail/AsfWriterBin.h"

#include <algorithm>

namespace media {

G_DEFINE_TYPE(WriterBin, tessaline_writer_bin, GST_TYPE_BIN)

namespace {

// Takes the target for this writer before the sink opens its file. A target another writer holds,
// or one that is not a regular file, fails the start with an error whose details say which refusal
// it was and name the target, and the file stays as it was. A file that cannot be made there fails
// it as the sink's own open would, with the system's reason.
bool lockTarget(WriterBin *self)
{
    if (!self->fileLock)
        return true;
    const std::string &path = self->keeper->location;
    if (path.empty())
        return true; // the sink reports a missing name
    std::string reason;
    int error = 0;
    const char *refusal = kRefusedNotRegular;
    switch (self->fileLock->acquire(path, reason, error)) {
    case FileLock::Result::Locked:
        return true;
    case FileLock::Result::OpenFailed:
        GST_ELEMENT_ERROR(self->fileSink, RESOURCE, OPEN_WRITE, ("Could not open file \"%s\" for writing.", path.c_str()),
                          ("system error: %s", reason.c_str()));
        return false;
    case FileLock::Result::InUse:
        GST_ELEMENT_ERROR_WITH_DETAILS(self, RESOURCE, BUSY, ("\"%s\" is being written by another recording.", path.c_str()),
                                       (nullptr),
                                       (kTargetRefusalField, G_TYPE_STRING, kRefusedInUse, "location", G_TYPE_STRING,
                                        path.c_str(), nullptr));
        return false;
    case FileLock::Result::Folder:
        refusal = kRefusedFolder;
        break;
    case FileLock::Result::NotRegular:
        break;
    }
    GST_ELEMENT_ERROR_WITH_DETAILS(self, RESOURCE, OPEN_WRITE, ("\"%s\" is not a regular file.", path.c_str()),
                                   (nullptr),
                                   (kTargetRefusalField, G_TYPE_STRING, refusal, "location", G_TYPE_STRING,
                                    path.c_str(), nullptr));
    return false;
}

// Once the file is closed, and before another writer may have it: is what was written still there,
// under its name and whole? A file that holds nothing (no packet reached it) and that this run
// created is removed; one never put under its name is gone with its descriptor.
void checkFile(WriterBin *self)
{
    FileKeeper &k = *self->keeper;
    FileLock *lock = self->fileLock;
    if (!lock || !lock->held() || k.location.empty() || !k.started)
        return;
    k.started = false;
    // Stopped right after the first packet: put under its name now.
    if (!k.failed)
        publishFile(self, false);
    if (!lock->published()) {
        k.outcome = k.nameTaken ? TRecordedFile::Replaced : lock->created() ? TRecordedFile::Empty : TRecordedFile::Kept;
        return;
    }
    const FileLock::Identity identity = lock->identity(k.location);
    const bool moved = identity == FileLock::Identity::Moved;
    switch (identity) {
    case FileLock::Identity::Deleted:
        k.outcome = TRecordedFile::Gone;
        return;
    case FileLock::Identity::Moved:
        // Moved whole; finished in its new place like any other file.
        break;
    case FileLock::Identity::Replaced:
        k.outcome = TRecordedFile::Replaced;
        return;
    case FileLock::Identity::Same:
        break;
    }
    const long long size = lock->size();
    const uint64_t dataStart = k.conformer.dataStart();
    const uint64_t packetSize = k.conformer.packetSize();
    if (size < 0 || packetSize == 0 || uint64_t(size) < dataStart) {
        // No packet, perhaps not even the whole header: removed when this run made the file; cut
        // short when less is there than was written.
        if (lock->created() && !moved && size >= 0 && uint64_t(size) <= dataStart) {
            QFile::remove(QString::fromStdString(k.location));
            k.outcome = TRecordedFile::Empty;
        } else if (k.failed) {
            k.outcome = TRecordedFile::Unfinished;
        } else if (size >= 0 && uint64_t(size) < k.conformer.bytesOut()) {
            k.outcome = TRecordedFile::Damaged;
        }
        return;
    }
    const uint64_t onDisk = std::min<uint64_t>((uint64_t(size) - dataStart) / packetSize, k.conformer.packetsOut());
    if (onDisk == 0 && lock->created() && !moved) {
        QFile::remove(QString::fromStdString(k.location));
        k.outcome = TRecordedFile::Empty;
        return;
    }
    // A file cut short from outside is as long as the writer left it only when nothing was written
    // after the cut; a cut followed by more writes leaves zeros where packets were. Every data
    // packet starts with the same byte: a few dozen of them, spread over the file, tell both.
    bool damaged = !k.failed && uint64_t(size) < k.conformer.bytesOut();
    constexpr uint64_t kSamples = 64;
    for (uint64_t i = 0; !damaged && onDisk > 0 && i < kSamples; ++i) {
        const uint64_t packet = onDisk <= kSamples ? i : i * (onDisk - 1) / (kSamples - 1);
        if (packet >= onDisk)
            break;
        uint8_t lead = 0;
        if (lock->readAt((long long)(dataStart + packet * packetSize), &lead, 1) && lead != AsfConformer::kPacketLead)
            damaged = true;
    }
    if (damaged)
        k.outcome = TRecordedFile::Damaged;
    else if (k.outcome != TRecordedFile::Unfinished)
        k.outcome = moved ? TRecordedFile::Moved : TRecordedFile::Whole;
}

GstStateChangeReturn writerBinChangeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<WriterBin *>(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->fileSink) {
        FileKeeper &k = *self->keeper;
        {
            // The run's file: the name set by now, given to the sink as it is (never parsed).
            std::lock_guard<std::mutex> lock(k.locationLock);
            k.location = k.target ? k.target->name().toStdString() : std::string();
        }
        g_object_set(self->fileSink, "location", k.location.c_str(), nullptr);
        if (!lockTarget(self))
            return GST_STATE_CHANGE_FAILURE;
        if (k.ran && k.freshMuxer) {
            try {
                k.freshMuxer();
            } catch (const std::exception &e) {
                GST_ELEMENT_ERROR(element, CORE, STATE_CHANGE, ("%s", e.what()), (nullptr));
                return GST_STATE_CHANGE_FAILURE;
            }
        }
        k.ran = true;
        k.started = true;
        k.outcome = TRecordedFile::None;
        k.conformer.start(g_get_real_time(), k.plan);
        k.headerFile.reset();
        k.failed = false;
        k.patching = false;
        k.lowSpaceSaid = false;
        k.sizeLimitSaid = false;
        k.nameTaken = false;
        k.lastSpaceCheckMs = 0;
        // The sink writes the file the lock made, which is not under the user's name yet.
        if (self->fileLock && self->fileLock->held() && self->fileLock->writePath() != k.location)
            g_object_set(self->fileSink, "location", self->fileLock->writePath().c_str(), nullptr);
        gst_element_set_locked_state(self->fileSink, FALSE);
        // Opens the file; a failure has been posted on the bus with the file's name.
        if (gst_element_set_state(self->fileSink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(self->fileSink, GST_STATE_NULL);
            gst_element_set_locked_state(self->fileSink, TRUE);
            if (self->fileLock)
                self->fileLock->release();
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tessaline_writer_bin_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->fileSink) {
        self->keeper->headerFile.reset();
        gst_element_set_state(self->fileSink, GST_STATE_NULL);
        gst_element_set_locked_state(self->fileSink, TRUE);
        // The sink has closed the file: it is finished, and another writer may have it.
        checkFile(self);
        if (self->fileLock)
            self->fileLock->release();
    }
    return ret;
}

// Called in the thread that posts, before the message reaches the bus: the file sink's error is
// the first write that failed, and the file is finished right away with what reached the disk.
void writerBinHandleMessage(GstBin *bin, GstMessage *msg)
{
    auto *self = reinterpret_cast<WriterBin *>(bin);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && self->fileSink
        && GST_MESSAGE_SRC(msg) == GST_OBJECT(self->fileSink) && !self->keeper->failed) {
        FileKeeper &k = *self->keeper;
        k.failed = true;
        std::string why;
        // Finished through its name only while the name still leads to the file written: a file
        // put in its place is someone else's.
        const bool ours = self->fileLock && self->fileLock->held()
                          && self->fileLock->identity(k.location) == FileLock::Identity::Same;
        if (!k.location.empty() && ours && !k.conformer.finishAfterFailure(k.location, &why)) {
            qCWarning(lcMedia, "The file %s could not be finished: %s", k.location.c_str(), why.c_str());
            k.outcome = TRecordedFile::Unfinished;
        } else {
            k.outcome = ours ? TRecordedFile::Whole : TRecordedFile::Unfinished;
        }
    }
    const bool finished = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS && self->fileSink
                          && GST_MESSAGE_SRC(msg) == GST_OBJECT(self->fileSink);
    GST_BIN_CLASS(tessaline_writer_bin_parent_class)->handle_message(bin, msg);
    if (finished)
        gst_element_post_message(GST_ELEMENT(bin),
                                 gst_message_new_element(GST_OBJECT(bin), gst_structure_new_empty(kFileFinishedMessage)));
}

void writerBinFinalize(GObject *object)
{
    delete reinterpret_cast<WriterBin *>(object)->keeper;
    G_OBJECT_CLASS(tessaline_writer_bin_parent_class)->finalize(object);
}

} // namespace

bool publishFile(WriterBin *self, bool postError)
{
    FileKeeper &k = *self->keeper;
    FileLock *lock = self->fileLock;
    if (!lock || !lock->held() || lock->published())
        return true;
    const uint64_t packetSize = k.conformer.packetSize();
    const long long size = lock->size();
    if (k.conformer.packetsOut() == 0 || packetSize == 0 || size < 0
        || uint64_t(size) < k.conformer.dataStart() + packetSize)
        return true; // nothing worth a name yet
    std::string reason;
    int error = 0;
    const FileLock::Publish done = lock->publish(reason, error);
    if (done == FileLock::Publish::Done)
        return true;
    k.failed = true;
    k.nameTaken = done != FileLock::Publish::Failed;
    qCWarning(lcMedia, "The recording could not be put under the name %s: %s", k.location.c_str(), reason.c_str());
    if (!postError)
        return false;
    if (k.nameTaken)
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                          ("\"%s\" was taken by another file before the recording could be saved under it.",
                           k.location.c_str()),
                          ("system error: %s", reason.c_str()));
    else
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The recording could not be saved as \"%s\".", k.location.c_str()),
                          ("system error: %s", reason.c_str()));
    return false;
}

void tessaline_writer_bin_class_init(WriterBinClass *klass)
{
    GST_ELEMENT_CLASS(klass)->change_state = writerBinChangeState;
    GST_BIN_CLASS(klass)->handle_message = writerBinHandleMessage;
    G_OBJECT_CLASS(klass)->finalize = writerBinFinalize;
}

void tessaline_writer_bin_init(WriterBin *self)
{
    self->fileSink = nullptr;
    self->keeper = new FileKeeper;
    self->fileLock = nullptr;
}

} // namespace media
