// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One recording, measured: the program in its window, the reference pipeline doing the same work,
// or the camera alone. Each runs in a process of its own (the "rec" mode) and prints one REC line.

#include "Measure.h"

#include <QSize>
#include <QString>

namespace bench {

struct RecOptions {
    QString pass = QStringLiteral("free"); // free, pinned, contended, long
    QString impl = QStringLiteral("prog"); // prog, ref, cam
    Size size;
    double seconds = 10;
    QString file;
    int rep = 0;
    QSize previewArea; // the program's preview area, for the reference to scale to
    double rssAtSeconds = 0;
    QString tag;
    int quality = 8; // the video slider's position
};

struct RecResult {
    QString platform;
    double wall = NAN; // Play to Stop's handler
    double cpuPerS = NAN, uiCpuPerS = NAN, xCpuPerS = NAN; // over the middle of the recording
    double instrPerS = NAN; // user-space instructions per s, same span
    double srcFps = NAN, paintFps = NAN;
    double stopMs = NAN, keySeenMs = NAN, keyToHandlerMs = NAN, handlerToClosedMs = NAN;
    double rssStart = NAN, rssPeak = NAN, rssEarly = NAN, rssEnd = NAN;
    QSize preview;
    FileFigures file;
    int expected = 0;
    int lost = 0;
    int encoders = 0; // WMV2 encoder instances the recording ran with
    // CPU s per s of the busiest thread that encodes video (an encoder instance's, or the writer's
    // video thread where one instance encodes there) and of the busiest JPEG decoder thread.
    double encoderThreadMax = NAN, decoderThreadMax = NAN;
    // CPU s per s of every thread over the measured span, summed by thread name.
    std::map<QString, double> threadCpu;
};

RecResult Record(const RecOptions &o);
QString RecLine(const RecOptions &o, const RecResult &r);

// The CPU-measuring part of a recording of `seconds`: from the 20 % point (at most 2 s in) to the
// 90 % point (at most 1 s before the end).
double MeasureFrom(double seconds);
double MeasureTo(double seconds);

} // namespace bench
