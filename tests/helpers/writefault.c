// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a recorder (LD_PRELOAD) to make one file's storage fail on demand, as a disk
// with bad sectors (EIO) or a USB stick pulled out (ENODEV) does: once the trigger file exists,
// every write, truncation and sync of that file fails with the chosen error.
//
//   TESSALINE_FAULT_FILE     absolute path of the file whose writes fail
//   TESSALINE_FAULT_TRIGGER  path; the faults begin once it exists
//   TESSALINE_FAULT_ERRNO    the error number (default EIO)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int faulty(int fd)
{
    const char *file = getenv("TESSALINE_FAULT_FILE");
    const char *trigger = getenv("TESSALINE_FAULT_TRIGGER");
    if (!file || !trigger || access(trigger, F_OK) != 0)
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    // A deleted file reads "<path> (deleted)"; it is still the file.
    return strncmp(target, file, strlen(file)) == 0;
}

static int fail(void)
{
    const char *e = getenv("TESSALINE_FAULT_ERRNO");
    errno = e ? atoi(e) : EIO;
    return -1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buf, size_t count)
{
    if (faulty(fd))
        return fail();
    return NEXT(write)(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    if (faulty(fd))
        return fail();
    return NEXT(writev)(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (faulty(fd))
        return fail();
    return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    if (faulty(fd))
        return fail();
    return NEXT(pwrite64)(fd, buf, count, offset);
}

ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    if (faulty(fd))
        return fail();
    return NEXT(pwritev)(fd, iov, iovcnt, offset);
}

int ftruncate(int fd, off_t length)
{
    if (faulty(fd))
        return fail();
    return NEXT(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    if (faulty(fd))
        return fail();
    return NEXT(ftruncate64)(fd, length);
}

int fsync(int fd)
{
    if (faulty(fd))
        return fail();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    if (faulty(fd))
        return fail();
    return NEXT(fdatasync)(fd);
}
