// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Holds a recording's target for the writer alone while it records, and keeps the file from
// appearing under the user's name before it holds anything. Taken before the file sink opens its
// file, so a second writer is turned away without touching the file.
//
// POSIX: the file is made without a name in the target's folder (O_TMPFILE; where the file system
// has no such files, as FAT and most FUSE file systems, under a hidden temporary name there) and
// put under the target's name by publish(), once its header and first data are on the disk. A
// file already there, which the user agreed to replace, is held (flock) and left as it is until
// then; publish() puts the new file in its place in one rename. A process killed before that
// leaves the name as it was. On FUSE file systems, where renaming a file open for writing is not
// safe with every driver, the target is written in place from the start, as on Windows. Each file is held with an advisory flock() on a descriptor opened
// with O_NONBLOCK, so that opening a FIFO or a device cannot block the caller; a second writer of
// this program testing the name (or a hard link to the file) finds it held.
//
// Windows: the target itself is opened (never truncated) and written in place; an exclusive
// byte-range lock far beyond any file's end, which other writers of this program test and which
// does not get in the way of the sink's own writes. Targets that are not regular files are refused.

#include <string>

namespace media {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    enum class Result { Locked, InUse, NotRegular, Folder, OpenFailed };

    // Makes the file that will be written for utf8Path and holds it and the file already there
    // (never truncating it), without waiting. On anything but Locked, nothing is held and `reason`
    // has the system's wording and `error` its number (errno; 0 on Windows) for OpenFailed, or both
    // are empty.
    Result acquire(const std::string &utf8Path, std::string &reason, int &error);
    // Whether no file was under the name when the lock was taken.
    bool created() const { return created_; }
    // What the file sink opens to write the file: a path to the file made by acquire(), which is
    // not under the target's name until publish() (on Windows, the target itself).
    const std::string &writePath() const { return writePath_; }

    // Puts the file written so far under the target's name, replacing the file found there by
    // acquire() if it is still the one there. Refused (InUse, or Taken for a file that is not held
    // by a writer) when another file has come under the name since: that file is left alone. A
    // no-op once done.
    enum class Publish { Done, InUse, Taken, Failed };
    Publish publish(std::string &reason, int &error);
    // Whether the file is under the target's name (always, on Windows).
    bool published() const { return published_; }

    // What the writer finds of the locked file once it has closed it (POSIX; on Windows always
    // Same): still at its path, gone from it, or another file in its place. Meaningful once
    // published.
    enum class Identity { Same, Deleted, Moved, Replaced };
    Identity identity(const std::string &utf8Path) const;
    // The locked file's size in bytes, -1 when it cannot be told.
    long long size() const;
    // Reads `n` bytes at `offset` from the locked file; false when fewer could be read.
    bool readAt(long long offset, void *buf, unsigned n) const;
    // Drops the locks and the descriptors; a file never put under its name goes with them (and
    // the file that was there stays as it was). A no-op when nothing is held.
    void release();
    bool held() const;

private:
    // Drops what is held and what was told of it, before a new acquire().
    void forget(std::string &reason, int &error);
#ifndef _WIN32
    Result acquireInPlace(const std::string &utf8Path, std::string &reason, int &error);
#endif
    bool created_ = false;
    bool published_ = false;
    std::string writePath_;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;            // the file written
    int replacedFd_ = -1;    // the file under the name at acquire(), held until it is replaced
    unsigned long long replacedDev_ = 0, replacedIno_ = 0;
    std::string target_;     // the name it is put under (symbolic links followed)
    std::string hiddenName_; // its temporary name, where the folder takes no unnamed file
#endif
};

} // namespace media
