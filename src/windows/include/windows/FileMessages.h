// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the windows say about the recording's file: the system's reasons in Japanese, and the
// sentences for a file that cannot be taken at Start, writes that fail while recording, and a file
// that is not what was written when the recording ends.

#include "media/ASFWriter.h"
#include "records/MediaErrors.h"

#include <QString>

// The system's reason for an error number (errno) in Japanese; empty for a number not listed.
QString SystemReasonText(int error);
// The error number whose wording (as the system gives it in this process) is `text`; 0 when none.
int ErrorOfSystemText(const QString &text);
// The reason to show: the Japanese one when the number (or, without one, the wording) is listed,
// otherwise the system's own words.
QString ReasonForUser(int error, const QString &systemText);

// The box when Start cannot take the file: refused by the writer (in use, not a regular file, a
// folder), or refused by the system (its reason, by number or in its words).
QString StartFileErrorText(TTargetRefusal refusal, const QString &file, int error, const QString &systemText);

// The log line and box when writes fail while recording and the recording has ended by itself;
// `outcome` is what became of the file.
QString WriteFailedText(const QString &file, const QString &systemText, TRecordedFile outcome);

// The log line when the file nears the largest size its file system takes (FAT's 4 GiB).
QString FileSizeLimitNearText(const QString &file, int secondsLeft, qint64 limitBytes);

// What to tell when the recording has ended and its file is not what was written (gone, replaced,
// cut, unfinished); empty when the file is whole or nothing was recorded.
QString RecordedFileProblemText(const QString &file, TRecordedFile outcome);
