// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/FileLock.h"

#ifdef _WIN32
#include <windows.h>
#include <string>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace media {

FileLock::~FileLock()
{
    release();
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
    release();
    reason.clear();
    error = 0;
    created_ = false;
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
    return Result::Locked;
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
} // namespace

FileLock::Result FileLock::acquire(const std::string &utf8Path, std::string &reason, int &error)
{
    release();
    reason.clear();
    error = 0;
    created_ = false;
    // A FIFO or device is refused before it is opened where that can be told without opening it;
    // the check after the open covers a target swapped in between.
    struct stat st {};
    const bool existed = ::lstat(utf8Path.c_str(), &st) == 0;
    if (::stat(utf8Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return notRegular(st);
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
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::InUse;
        // A file system without locks (some network mounts): record without the guard rather
        // than refuse every recording there.
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
            fd_ = ::open(utf8Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            created_ = !existed;
            return Result::Locked;
        }
        reason = std::strerror(err);
        error = err;
        return Result::OpenFailed;
    }
    fd_ = fd;
    created_ = !existed;
    return Result::Locked;
}

FileLock::Identity FileLock::identity(const std::string &utf8Path) const
{
    if (fd_ < 0)
        return Identity::Same;
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0)
        return Identity::Same;
    const bool named_ = ::stat(utf8Path.c_str(), &named) == 0;
    if (named_ && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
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
    if (fd_ < 0)
        return;
    // Closing the descriptor drops the lock.
    ::close(fd_);
    fd_ = -1;
}

bool FileLock::held() const
{
    return fd_ >= 0;
}

#endif

} // namespace media
