// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into a recorder (LD_PRELOAD) to make one file's storage misbehave on demand, in one of
// two ways:
//   fail  every write, truncation and sync of the file fails with the chosen error once the trigger
//         file exists, as a disk with bad sectors (EIO) or a USB stick pulled out (ENODEV) does;
//   hang  every write to the file blocks while the trigger file exists, as on a network share gone
//         away or a dying disk; once the trigger is removed, the writes go on.
// The file is told by its device and inode (those of the name when the call is made), so it is
// found through any descriptor: one opened before it had a name, or through another name.
//
//   TESSALINE_FAULT_FILE     path of the file
//   TESSALINE_FAULT_FOLDER   instead of one file: every regular file in this folder, as the
//                            descriptor's own path tells (also a file that has no name yet)
//   TESSALINE_FAULT_TRIGGER  path; the faults act once (fail) or while (hang) it exists
//   TESSALINE_FAULT_MODE     "fail" (default) or "hang"
//   TESSALINE_FAULT_ERRNO    fail: the error number (default EIO)
//   TESSALINE_FAULT_COUNT    fail: how many calls fail before the storage works again (default: all)
//   TESSALINE_FAULT_ONLY     fail: the one call that fails ("writev": the file sink's writes), default all
//   TESSALINE_FAULT_SEEN     optional path, made the first time a call is caught (a test's proof that
//                            the fault reached the writer)
//   TESSALINE_FAULT_NO_TMPFILE  when set, opening an unnamed file (O_TMPFILE) fails with EOPNOTSUPP,
//                            as on file systems that have none (FAT, exFAT, network shares)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int failed;
static int seen;

static int hanging(void)
{
    const char *mode = getenv("TESSALINE_FAULT_MODE");
    return mode && strcmp(mode, "hang") == 0;
}

// Whether fd is a regular file whose path (a file made without a name reads "folder/#inode
// (deleted)") is in folder.
static int inFolder(int fd, const char *folder)
{
    struct stat held;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode))
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    const size_t len = strlen(folder);
    return strncmp(target, folder, len) == 0 && target[len] == '/' && !strchr(target + len + 1, '/');
}

// The trigger exists and fd is the file.
static int caught(int fd)
{
    const char *file = getenv("TESSALINE_FAULT_FILE");
    const char *folder = getenv("TESSALINE_FAULT_FOLDER");
    const char *trigger = getenv("TESSALINE_FAULT_TRIGGER");
    if ((!file && !folder) || !trigger || access(trigger, F_OK) != 0)
        return 0;
    if (folder) {
        if (!inFolder(fd, folder))
            return 0;
    } else {
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(file, &named) != 0)
            return 0;
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            return 0;
    }
    if (!__atomic_exchange_n(&seen, 1, __ATOMIC_RELAXED)) {
        const char *note = getenv("TESSALINE_FAULT_SEEN");
        if (note) {
            const int n = open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (n >= 0)
                close(n);
        }
    }
    return 1;
}

// Fail mode: whether this call fails.
static int faulty(int fd, const char *call)
{
    if (hanging())
        return 0;
    const char *only = getenv("TESSALINE_FAULT_ONLY");
    if (only && strcmp(only, call) != 0)
        return 0;
    const char *count = getenv("TESSALINE_FAULT_COUNT");
    if (count && __atomic_load_n(&failed, __ATOMIC_RELAXED) >= atoi(count))
        return 0;
    if (!caught(fd))
        return 0;
    __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
    return 1;
}

// Hang mode: a write to the file waits while the trigger exists.
static void waitWhileHung(int fd)
{
    if (!hanging() || !caught(fd))
        return;
    const char *trigger = getenv("TESSALINE_FAULT_TRIGGER");
    while (access(trigger, F_OK) == 0)
        usleep(20 * 1000);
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
    waitWhileHung(fd);
    return NEXT(write)(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    if (faulty(fd, "writev"))
        return fail();
    waitWhileHung(fd);
    return NEXT(writev)(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (faulty(fd, "pwrite"))
        return fail();
    waitWhileHung(fd);
    return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    if (faulty(fd, "pwrite64"))
        return fail();
    waitWhileHung(fd);
    return NEXT(pwrite64)(fd, buf, count, offset);
}

ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    if (faulty(fd, "pwritev"))
        return fail();
    waitWhileHung(fd);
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

// Opening, for TESSALINE_FAULT_NO_TMPFILE: -1 with EOPNOTSUPP for an unnamed file, otherwise the
// C library's open.
static int noTmpfile(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("TESSALINE_FAULT_NO_TMPFILE"))
        return 0;
    errno = EOPNOTSUPP;
    return 1;
}

// The mode argument, which the caller passes only when a file may be made.
#define MODE_OF(flags)                                                                                  \
    mode_t mode = 0;                                                                                    \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {                                        \
        va_list ap;                                                                                     \
        va_start(ap, flags);                                                                            \
        mode = (mode_t)va_arg(ap, int);                                                                 \
        va_end(ap);                                                                                     \
    }

int open(const char *path, int flags, ...)
{
    MODE_OF(flags);
    return noTmpfile(flags) ? -1 : NEXT(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_OF(flags);
    return noTmpfile(flags) ? -1 : NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    MODE_OF(flags);
    return noTmpfile(flags) ? -1 : NEXT(openat)(dir, path, flags, mode);
}
