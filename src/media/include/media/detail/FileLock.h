// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Holds a recording's target for the writer alone while it records. Taken before the file sink
// opens (and truncates) the file, so a second writer is turned away without touching the file.
//
// POSIX: an advisory flock() on a descriptor opened without O_TRUNC and with O_NONBLOCK, so that
// opening a FIFO or a device cannot block the caller. Windows: an exclusive byte-range lock far
// beyond any file's end, which other writers of this program test and which does not get in the
// way of the sink's own writes. Targets that are not regular files are refused.

#include <string>

namespace media {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    enum class Result { Locked, InUse, NotRegular, Folder, OpenFailed };

    // Opens (creating it when missing, never truncating) and locks utf8Path without waiting.
    // On anything but Locked, nothing is held and `reason` has the system's wording and `error`
    // its number (errno; 0 on Windows) for OpenFailed, or both are empty.
    Result acquire(const std::string &utf8Path, std::string &reason, int &error);
    // Whether the lock was taken on a file that this call created (it did not exist before).
    bool created() const { return created_; }

    // What the writer finds of the locked file once it has closed it (POSIX; on Windows always
    // Same): still at its path, gone from it, or another file in its place.
    enum class Identity { Same, Deleted, Moved, Replaced };
    Identity identity(const std::string &utf8Path) const;
    // The locked file's size in bytes, -1 when it cannot be told.
    long long size() const;
    // Reads `n` bytes at `offset` from the locked file; false when fewer could be read.
    bool readAt(long long offset, void *buf, unsigned n) const;
    // Drops the lock and the descriptor; a no-op when nothing is held.
    void release();
    bool held() const;

private:
    bool created_ = false;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace media
