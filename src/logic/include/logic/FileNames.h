// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// File-name splitting used to prepare the save dialog from the last name.

#include <QString>

// Everything up to and including the last path separator ("" when there is none).
QString ExtractFilePath(const QString &fileName);
// Everything after the last path separator.
QString ExtractFileName(const QString &fileName);
// Removes leading and trailing characters at or below U+0020.
QString TrimBlanks(const QString &s);

struct SaveDialogPreset {
    QString InitialDir;
    QString FileName;
};
// From the last file name: the folder part goes to InitialDir and the bare name to FileName, each only
// when not blank once trimmed (and then as it was before trimming); what is not replaced stays.
SaveDialogPreset PresetFromLastFileName(const QString &lastFileName, const QString &initialDir);
