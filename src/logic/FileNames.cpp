// SPDX-License-Identifier: GPL-2.0-or-later
#include "logic/FileNames.h"

namespace {
bool isDelimiter(QChar c)
{
#ifdef Q_OS_WIN
    return c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':');
#else
    return c == QLatin1Char('/');
#endif
}

int lastDelimiter(const QString &s)
{
    for (int i = int(s.size()) - 1; i >= 0; --i)
        if (isDelimiter(s.at(i)))
            return i;
    return -1;
}
} // namespace

QString ExtractFilePath(const QString &fileName)
{
    return fileName.left(lastDelimiter(fileName) + 1);
}

QString ExtractFileName(const QString &fileName)
{
    return fileName.mid(lastDelimiter(fileName) + 1);
}

QString TrimBlanks(const QString &s)
{
    int b = 0, e = int(s.size());
    while (b < e && s.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 0x20)
        --e;
    return s.mid(b, e - b);
}

SaveDialogPreset PresetFromLastFileName(const QString &lastFileName, const QString &initialDir)
{
    SaveDialogPreset p{initialDir, lastFileName};
    if (lastFileName.isEmpty())
        return p;
    const QString dir = ExtractFilePath(lastFileName);
    const QString name = ExtractFileName(lastFileName);
    if (!TrimBlanks(dir).isEmpty())
        p.InitialDir = dir;
    if (!TrimBlanks(name).isEmpty())
        p.FileName = name;
    return p;
}
