// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a recorder (LD_PRELOAD) to make its storage stop answering: while the file named
// by TESSALINE_HANG_CONTROL exists, every write to a file whose name ends in ".wmv" blocks, as on a
// network share gone away or a dying disk; once the control file is removed, the writes go on.
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Recorded(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 4)
        return false;
    target[n] = '\0';
    return std::strcmp(target + n - 4, ".wmv") == 0;
}

void WaitWhileHung(int fd)
{
    static const char *const control = std::getenv("TESSALINE_HANG_CONTROL");
    if (!control || ::access(control, F_OK) != 0 || !Recorded(fd))
        return;
    while (::access(control, F_OK) == 0)
        ::usleep(20 * 1000);
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {
ssize_t write(int fd, const void *buf, size_t n)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    WaitWhileHung(fd);
    return real(fd, buf, n);
}
ssize_t writev(int fd, const struct iovec *iov, int n)
{
    static const auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    WaitWhileHung(fd);
    return real(fd, iov, n);
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    WaitWhileHung(fd);
    return real(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    WaitWhileHung(fd);
    return real(fd, buf, n, off);
}
}
