// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/FileLock.h"

#ifdef _WIN32
#include <windows.h>
#include <string>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#endif

namespace media {

FileLock::~FileLock()
{
    release();
}

void FileLock::forget(std::string &reason, int &error)
{
    release();
    reason.clear();
    error = 0;
    created_ = false;
    published_ = false;
    writePath_.clear();
}

#ifdef _WIN32

namespace {
// A byte no recording reaches; locking past the end of a file is allowed and leaves its data
// writable through other handles.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
    return w;
}

std::string systemMessage(DWORD code)
{
    char *buf = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char *>(&buf), 0, nullptr);
    std::string s = buf ? buf : "";
    if (buf)
        LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
        s.pop_back();
    return s;
}
} // namespace

FileLock::Result FileLock::acquire(const std::string &utf8Path, std::string &reason, int &error)
{
    forget(reason, error);
    const std::wstring path = widen(utf8Path);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return Result::Folder;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
            return Result::InUse;
        reason = systemMessage(err);
        return Result::OpenFailed;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return Result::NotRegular;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(h);
        return Result::InUse;
    }
    handle_ = h;
    created_ = attrs == INVALID_FILE_ATTRIBUTES;
    // Written in place: the name holds the file from the start.
    writePath_ = utf8Path;
    published_ = true;
    return Result::Locked;
}

FileLock::Publish FileLock::publish(std::string &reason, int &error)
{
    reason.clear();
    error = 0;
    return Publish::Done;
}

FileLock::Identity FileLock::identity(const std::string &) const
{
    return Identity::Same;
}

long long FileLock::size() const
{
    LARGE_INTEGER n{};
    if (!handle_ || !GetFileSizeEx(static_cast<HANDLE>(handle_), &n))
        return -1;
    return n.QuadPart;
}

bool FileLock::readAt(long long, void *, unsigned) const
{
    // The handle is opened for writing only; the check it serves is not made on this platform.
    return false;
}

void FileLock::release()
{
    if (!handle_)
        return;
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool FileLock::held() const
{
    return handle_ != nullptr;
}

#else

namespace {
FileLock::Result notRegular(const struct stat &st)
{
    return S_ISDIR(st.st_mode) ? FileLock::Result::Folder : FileLock::Result::NotRegular;
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a write through `path` reaches: symbolic links in its last part followed (the file is
// made and replaced in the folder it is in, as opening the path would).
std::string followLinks(std::string path)
{
    for (int i = 0; i < 40; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string to(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
        if (n <= 0 || size_t(n) >= to.size())
            break;
        to.resize(size_t(n));
        path = to.front() == '/' ? to : folderOf(path) + "/" + to;
    }
    return path;
}

// A hidden name in `folder` for a file on its way to `name`: ".name.XXXXXX", the name cut (at a
// character's start) to what the folder takes.
std::string hiddenNameFor(const std::string &folder, const std::string &name, long nameMax)
{
    static std::mt19937 random{std::random_device{}()};
    static std::mutex randomLock;
    unsigned tag = 0;
    {
        std::lock_guard<std::mutex> hold(randomLock);
        tag = unsigned(random());
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06x", tag & 0xFFFFFFu);
    std::string base = name;
    const size_t room = nameMax > 0 ? size_t(nameMax) : 255;
    const size_t keep = room > std::strlen(suffix) + 1 ? room - std::strlen(suffix) - 1 : 0;
    if (base.size() > keep) {
        size_t cut = keep;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    return folder + "/." + base + suffix;
}

// Tries to hold `fd` for this writer: 0, or the reason it could not be held. A file system
// without locks (some network mounts) is written without the guard rather than refused.
int holdFile(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    const int err = errno;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS)
        return 0;
    return err;
}

// Whether another writer holds the file at `path` (it fails a shared lock taken without waiting).
bool heldByAnother(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file is better written in place under its name from the start: on FUSE file
// systems, whose drivers may keep writes through a descriptor to the name it was opened under
// (fusefat sends what follows a rename to an orphaned entry), renaming an open file is not safe.
bool writesInPlace(const std::string &folder)
{
#ifdef __linux__
    constexpr long kFuseMagic = 0x65735546;
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) == 0 && long(fs.f_type) == kFuseMagic;
#else
    (void)folder;
    return false;
#endif
}
} // namespace

// The target opened (created when missing, never truncated) and held, for the sink to write in
// place.
FileLock::Result FileLock::acquireInPlace(const std::string &utf8Path, std::string &reason, int &error)
{
    struct stat st {};
    const bool existed = ::lstat(utf8Path.c_str(), &st) == 0;
    // Read as well as write: the writer reads the file back when the recording ends, to tell
    // whether what it wrote is still there.
    int fd = ::open(utf8Path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
        fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        const int err = errno;
        if (::stat(utf8Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return notRegular(st);
        reason = std::strerror(err);
        error = err;
        return Result::OpenFailed;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return notRegular(st);
    }
    if (const int err = holdFile(fd)) {
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::InUse;
        reason = std::strerror(err);
        error = err;
        return Result::OpenFailed;
    }
    fd_ = fd;
    created_ = !existed;
    writePath_ = utf8Path;
    published_ = true;
    return Result::Locked;
}

FileLock::Result FileLock::acquire(const std::string &utf8Path, std::string &reason, int &error)
{
    forget(reason, error);
    target_.clear();
    auto failed = [&](int err) {
        release();
        reason = std::strerror(err);
        error = err;
        return Result::OpenFailed;
    };
    // A FIFO or device is refused before it is opened where that can be told without opening it;
    // the check after the open covers a target swapped in between.
    struct stat st {};
    if (::stat(utf8Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return notRegular(st);
    target_ = followLinks(utf8Path);
    if (writesInPlace(folderOf(target_)))
        return acquireInPlace(utf8Path, reason, error);

    // The file there now, which the user agreed to replace: held, and left as it is until the new
    // one takes its place. Opened for writing, so that a file the user may not write is refused as
    // it would be if it were written over in place.
    if (::stat(target_.c_str(), &st) == 0) {
        const int old = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (old < 0) {
            const int err = errno;
            if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                return notRegular(st);
            return failed(err);
        }
        if (::fstat(old, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(old);
            return notRegular(st);
        }
        if (const int err = holdFile(old)) {
            ::close(old);
            if (err == EWOULDBLOCK)
                return Result::InUse;
            return failed(err);
        }
        replacedFd_ = old;
        replacedDev_ = st.st_dev;
        replacedIno_ = st.st_ino;
    }
    created_ = replacedFd_ < 0;

    const std::string folder = folderOf(target_);
    const std::string name = nameOf(target_);
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (created_ && nameMax > 0 && name.size() > size_t(nameMax))
        return failed(ENAMETOOLONG);
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // The sink opens the unnamed file again through the process's descriptor table.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && sameFile(held, named)) {
            writePath_ = path;
        } else {
            ::close(fd);
            fd = -1;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
        return failed(errno);
    }
#endif
    if (fd < 0) {
        // A folder that takes no unnamed file: a hidden name beside the target, removed again
        // unless the file is published.
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            hiddenName_ = hiddenNameFor(folder, name, nameMax);
            fd = ::open(hiddenName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            const int err = errno;
            hiddenName_.clear();
            return failed(err);
        }
        writePath_ = hiddenName_;
    }
    fd_ = fd;
    if (const int err = holdFile(fd_))
        return failed(err);
    // A replaced file's owner and permissions go to the new one where the system lets them;
    // permissions only where the owner can still write it.
    if (replacedFd_ >= 0 && ::fstat(replacedFd_, &st) == 0) {
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // Kept as the recorder's own: only the owner or the administrator may give it away.
        }
        if ((st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR))
            ::fchmod(fd_, st.st_mode & 07777);
    }
    return Result::Locked;
}

FileLock::Publish FileLock::publish(std::string &reason, int &error)
{
    reason.clear();
    error = 0;
    if (published_)
        return Publish::Done;
    auto failed = [&](int err) {
        reason = std::strerror(err);
        error = err;
        return Publish::Failed;
    };
    auto taken = [&] {
        reason = std::strerror(EEXIST);
        error = EEXIST;
        return heldByAnother(target_) ? Publish::InUse : Publish::Taken;
    };
    if (fd_ < 0)
        return failed(EBADF);
    // What is under the name now: nothing, the file found there at the start (replaced), or a file
    // that came since (left alone).
    struct stat there {};
    bool replacing = false;
    if (::lstat(target_.c_str(), &there) == 0) {
        if (replacedFd_ < 0 || there.st_dev != replacedDev_ || there.st_ino != replacedIno_)
            return taken();
        replacing = true;
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    const std::string folder = folderOf(target_);
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (hiddenName_.empty()) {
        // Unnamed: linked in under the name, or, to replace a file, under a hidden name first and
        // renamed over it.
        if (!replacing) {
            if (::linkat(AT_FDCWD, writePath_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return errno == EEXIST ? taken() : failed(errno);
        } else {
            std::string link;
            int err = EEXIST;
            for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
                link = hiddenNameFor(folder, nameOf(target_), nameMax);
                err = ::linkat(AT_FDCWD, writePath_.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            }
            if (err)
                return failed(err);
            if (::rename(link.c_str(), target_.c_str()) != 0) {
                err = errno;
                ::unlink(link.c_str());
                return failed(err);
            }
        }
    } else if (replacing) {
        if (::rename(hiddenName_.c_str(), target_.c_str()) != 0)
            return failed(errno);
    } else {
        // Without replacing whatever came under the name meanwhile; file systems that cannot
        // rename so (and take no hard links, as FAT) are checked just before the rename.
#ifdef RENAME_NOREPLACE
        const int renamed = ::renameat2(AT_FDCWD, hiddenName_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
#else
        const int renamed = -1;
        errno = ENOSYS;
#endif
        if (renamed != 0) {
            if (errno == EEXIST)
                return taken();
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return failed(errno);
            if (::link(hiddenName_.c_str(), target_.c_str()) == 0) {
                ::unlink(hiddenName_.c_str());
            } else if (errno == EEXIST) {
                return taken();
            } else {
                if (::lstat(target_.c_str(), &there) == 0)
                    return taken();
                if (::rename(hiddenName_.c_str(), target_.c_str()) != 0)
                    return failed(errno);
            }
        }
    }
    published_ = true;
    hiddenName_.clear();
    if (replacedFd_ >= 0) {
        ::close(replacedFd_);
        replacedFd_ = -1;
    }
    return Publish::Done;
}

FileLock::Identity FileLock::identity(const std::string &utf8Path) const
{
    if (fd_ < 0)
        return Identity::Same;
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0)
        return Identity::Same;
    const bool named_ = ::stat(utf8Path.c_str(), &named) == 0;
    if (named_ && sameFile(named, held))
        return Identity::Same;
    // Still linked somewhere, only not under this name: moved or renamed (whatever may be in its
    // place now).
    if (held.st_nlink > 0)
        return Identity::Moved;
    // Unlinked: deleted (the file or its folder), or another file moved over it.
    return named_ ? Identity::Replaced : Identity::Deleted;
}

long long FileLock::size() const
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

bool FileLock::readAt(long long offset, void *buf, unsigned n) const
{
    if (fd_ < 0)
        return false;
    return ::pread(fd_, buf, n, off_t(offset)) == ssize_t(n);
}

void FileLock::release()
{
    if (fd_ >= 0) {
        // Never published: the unnamed file goes with its last descriptor; a hidden name is
        // removed while it is still this file's.
        if (!published_ && !hiddenName_.empty()) {
            struct stat held {}, named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(hiddenName_.c_str(), &named) == 0 && sameFile(held, named))
                ::unlink(hiddenName_.c_str());
        }
        // Closing the descriptor drops the lock.
        ::close(fd_);
        fd_ = -1;
    }
    if (replacedFd_ >= 0) {
        ::close(replacedFd_);
        replacedFd_ = -1;
    }
    hiddenName_.clear();
}

bool FileLock::held() const
{
    return fd_ >= 0;
}

#endif

} // namespace media
