// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What readers other than GStreamer say of a recorded file: ffprobe's and ffmpeg's view of its
// streams, sound and pictures, and our own ASF walker. Each returns "not known" (empty, NaN) when
// its tool is not installed; HaveFfmpeg() tells.

#include <QMap>
#include <QString>

namespace testapp {

struct MediaFileInfo;

bool HaveFfmpeg();
// Whether the file carries an ASF index object.
bool HasAsfIndex(const QString &file);
// Each stream's duration by ffprobe ("video", "audio"); empty without ffprobe.
QMap<QString, double> StreamDurations(const QString &file);
// What ffmpeg says while decoding the whole file at -v warning: empty for a clean file. Its note
// about the channel layout it guesses for any WMA stream is left out.
QString FfmpegWarnings(const QString &file);
// Whether both streams last to the end of a recording of `recordedS` seconds, by ffprobe and
// ffmpeg: each within 0.2 s of the other, the pictures within 0.8 s of the recording, and ffmpeg
// silent. Empty when they do, else what is wrong; each stream's duration in `videoS`/`audioS`.
QString BothStreamsToTheEnd(const QString &file, double recordedS, double *videoS, double *audioS);
// Whether the file is finished as a normal Stop finishes it: GStreamer reads it, with one video
// and one audio stream, seekable, and the ASF index is there. Empty when it is, else the file and
// all that is wrong with it; what GStreamer read in `info`.
QString FinishedAsOnStop(const QString &file, MediaFileInfo *info);
// The loudest sample of the sound between two times, in dB; silence reads -91 dB for 16-bit sound.
double MaxVolumeDb(const QString &file, double fromS, double toS);
// The brightest picture's mean luma between two times; a black picture reads 16.
double BrightestLuma(const QString &file, double fromS, double toS);
// The faults tests/asfcheck.py finds in the file, one a line; empty when it finds none or when
// python3 is not installed.
QString AsfCheckFaults(const QString &file);

} // namespace testapp
