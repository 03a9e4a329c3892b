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

    enum class Result { Locked, InUse, NotRegular, OpenFailed };

    // Opens (creating it when missing, never truncating) and locks utf8Path without waiting.
    // On anything but Locked, nothing is held and `reason` has the system's wording (for
    // OpenFailed) or is empty.
    Result acquire(const std::string &utf8Path, std::string &reason);
    // Drops the lock and the descriptor; a no-op when nothing is held.
    void release();
    bool held() const;

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace media
