// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a recorder (LD_PRELOAD) to make one file's storage fail on demand, as a disk
// with bad sectors (EIO) or a USB stick pulled out (ENODEV) does: once the trigger file exists,
// every write, truncation and sync of that file fails with the chosen error.
//
//   TESSALINE_FAULT_FILE     absolute path of the file whose writes fail
//   TESSALINE_FAULT_TRIGGER  path; the faults begin once it exists
//   TESSALINE_FAULT_ERRNO    the error number (default EIO)
//   TESSALINE_FAULT_COUNT    how many calls fail before the storage works again (default: all)
//   TESSALINE_FAULT_ONLY     the one call that fails ("writev": the file sink's writes), default all
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int failed;

static int faulty(int fd, const char *call)
{
    const char *only = getenv("TESSALINE_FAULT_ONLY");
    if (only && strcmp(only, call) != 0)
        return 0;
    const char *file = getenv("TESSALINE_FAULT_FILE");
    const char *trigger = getenv("TESSALINE_FAULT_TRIGGER");
    const char *count = getenv("TESSALINE_FAULT_COUNT");
    if (!file || !trigger || access(trigger, F_OK) != 0)
        return 0;
    if (count && failed >= atoi(count))
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    // A deleted file reads "<path> (deleted)"; it is still the file.
    if (strncmp(target, file, strlen(file)) != 0)
        return 0;
    __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
    return 1;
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
    if (faulty(fd, "write"))
        return fail();
    return NEXT(write)(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    if (faulty(fd, "writev"))
        return fail();
    return NEXT(writev)(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (faulty(fd, "pwrite"))
        return fail();
    return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    if (faulty(fd, "pwrite64"))
        return fail();
    return NEXT(pwrite64)(fd, buf, count, offset);
}

ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    if (faulty(fd, "pwritev"))
        return fail();
    return NEXT(pwritev)(fd, iov, iovcnt, offset);
}

int ftruncate(int fd, off_t length)
{
    if (faulty(fd, "ftruncate"))
        return fail();
    return NEXT(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    if (faulty(fd, "ftruncate64"))
        return fail();
    return NEXT(ftruncate64)(fd, length);
}

int fsync(int fd)
{
    if (faulty(fd, "fsync"))
        return fail();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    if (faulty(fd, "fdatasync"))
        return fail();
    return NEXT(fdatasync)(fd);
}
