// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The benchmark's report: reads back the lines the measuring modes print ("REC ...", "ENC ...",
// "LIST ...") and makes the table and the final RESULT line. No I/O, so that it has a test.

#include <QMap>
#include <QString>
#include <QStringList>

#include <cmath>

namespace bench {

struct SizeFigures {
    double progCpu = NAN, refCpu = NAN, cameraCpu = NAN; // CPU s per recorded s, medians
    double grossRatio = NAN; // median over pairs of program ÷ reference
    double netRatio = NAN;   // the same with the camera's own CPU taken off both sides
    double pairRatioMin = NAN, pairRatioMax = NAN; // lowest and highest of the pairs behind it
    double workRatio = NAN; // net ratio of user-space instructions, median over pairs
    double uiCpu = NAN, xCpuProg = NAN, xCpuRef = NAN;
    double lostFree = NAN, lostPinned = NAN, lostContended = NAN; // worst run
    double stopMs = NAN, keyToHandlerMs = NAN;                    // free pass, worst / median
    double paintFps = NAN, cameraFps = NAN, avOffsetMs = NAN;
    double encodeRatio = NAN; // writer frames per CPU s ÷ ffmpeg's, whole process each, median
};

struct Report {
    QString text;   // markdown table and notes, ending with the RESULT line
    QString result; // the RESULT line alone
    QStringList sizes;
    QMap<QString, SizeFigures> bySize;
    QString contendedSize;
    double cpuRatio = NAN; // worst ratio over the sizes (net where the camera was measured)
    double workRatio = NAN; // worst net instructions ratio over the sizes
    double lostFree = NAN, lostPinned = NAN;
    double contendedStopMs = NAN, contendedRssGrowthMb = NAN;
    double longRssGrowthMb = NAN;
    double listMs = NAN;
    QString platform;
    // The camera serving pre-made JPEG frames live at the sizes of a 4K webcam ("live" free,
    // "live4" held to 4 cores): worst frames lost over the sizes, Stop, memory growth, frames
    // missing inside the file's span, and the busiest encoding thread's CPU s per s.
    QStringList liveSizes;
    double liveLostFree = NAN, liveLost4 = NAN, liveStopMs = NAN, liveRssGrowthMb = NAN;
    double liveGaps = NAN, liveEncoderThreadMax = NAN;
};

// One "KIND key=value ..." line as a map; "kind" holds KIND.
QMap<QString, QString> ParseLine(const QString &line);

double Median(std::vector<double> v);

Report MakeReport(const QStringList &lines);

// Wayland against X11: the program's recordings on both platforms in the same rounds (REC lines of
// the "platforms" pass, matched by size and round), with the camera alone measured in each round.
struct PlatformFigures {
    int rounds = 0; // rounds with a recording on both platforms
    double x11Cpu = NAN, waylandCpu = NAN, cameraCpu = NAN; // CPU s per s, medians
    // Medians over the rounds of Wayland ÷ X11, as is and with each round's camera taken off both
    // sides, and the lowest and highest round of each.
    double gross = NAN, grossMin = NAN, grossMax = NAN;
    double net = NAN, netMin = NAN, netMax = NAN;
    // Per thread name: the median CPU s per s on X11 and on Wayland (NaN where it had no such thread).
    QMap<QString, QPair<double, double>> threads;
};

struct PlatformComparison {
    QString text;   // markdown tables, ending with the RESULT line
    QString result; // the RESULT line alone
    QStringList sizes;
    QMap<QString, PlatformFigures> bySize;
};

PlatformComparison ComparePlatforms(const QStringList &lines);

} // namespace bench
