// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a file system allows one file to hold, by the name the system gives the file system.

#include <QString>
#include <cstdint>

// The largest file the file system takes, in bytes (FAT: 4 GiB less one byte); 0 when it sets no
// limit a recording can reach. `type`: as QStorageInfo::fileSystemType() names it ("vfat", "msdos",
// "FAT32", "ext4", ...).
uint64_t FileSizeLimitOf(const QString &type);
