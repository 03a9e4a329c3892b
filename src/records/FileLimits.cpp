// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/FileLimits.h"

#include <QStringList>

uint64_t FileSizeLimitOf(const QString &type)
{
    // FAT keeps a file's size in 32 bits, whichever of its variants; exFAT, NTFS and the Unix file
    // systems do not limit a recording.
    static const QStringList fat{QStringLiteral("vfat"), QStringLiteral("msdos"), QStringLiteral("fat"),
                                 QStringLiteral("fat12"), QStringLiteral("fat16"), QStringLiteral("fat32"),
                                 QStringLiteral("umsdos"), QStringLiteral("uvfat")};
    return fat.contains(type.trimmed(), Qt::CaseInsensitive) ? uint64_t(0xFFFFFFFFu) : 0;
}
