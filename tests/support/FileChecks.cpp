// SPDX-License-Identifier: GPL-2.0-or-later
#include "FileChecks.h"

#include "Discover.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace testapp {

bool HasAsfIndex(const QString &file)
{
    static const char guid[] = "\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB";
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(guid, 16));
}

// Each stream's duration by ffprobe; empty without ffprobe.
QMap<QString, double> StreamDurations(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"),
                                        QStringLiteral("compact=p=0:nk=1"), file});
    QMap<QString, double> out;
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return out;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split('|');
        if (f.size() == 2)
            out[QString::fromLatin1(f[0])] = f[1].toDouble();
    }
    return out;
}

// What ffmpeg says while decoding the whole file at -v warning: empty for a clean file.
QString FfmpegWarnings(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("warning"), QStringLiteral("-nostdin"),
                                       QStringLiteral("-i"), file,
                                       // Frames decoded as they are stamped, in the file's own time base: ffmpeg's
                                       // output at 30 frames a second would round a picture stamped 17 ms in onto
                                       // the slot of the next and warn about its own output.
                                       QStringLiteral("-fps_mode"), QStringLiteral("passthrough"),
                                       QStringLiteral("-enc_time_base"), QStringLiteral("-1"), QStringLiteral("-f"),
                                       QStringLiteral("null"), QStringLiteral("-")});
    if (!p.waitForFinished(60000))
        return QStringLiteral("ffmpeg did not finish");
    QStringList lines = QString::fromUtf8(p.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // About the header's channel layout, which is not what these tests are about.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &l) { return l.contains(QStringLiteral("Guessed Channel Layout")); }),
                lines.end());
    return lines.join(QLatin1Char('\n'));
}

// The loudest sample of the sound between two times, in dB (ffmpeg's volumedetect); NaN without
// ffmpeg. Silence reads -91 dB for 16-bit sound.
double MaxVolumeDb(const QString &file, double fromS, double toS)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("info"), QStringLiteral("-nostdin"), QStringLiteral("-i"), file,
             QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-af"),
             QStringLiteral("atrim=start=%1:end=%2,volumedetect").arg(fromS).arg(toS), QStringLiteral("-f"),
             QStringLiteral("null"), QStringLiteral("-")});
    if (!p.waitForFinished(60000))
        return std::nan("");
    static const QRegularExpression re(QStringLiteral("max_volume: (-?[0-9.]+|-inf) dB"));
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(p.readAllStandardError()));
    if (!m.hasMatch())
        return std::nan("");
    return m.captured(1) == QLatin1String("-inf") ? -200.0 : m.captured(1).toDouble();
}

// The brightest picture's mean luma between two times (ffmpeg's signalstats); NaN without ffmpeg.
// A black picture reads 16.
double BrightestLuma(const QString &file, double fromS, double toS)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-i"), file,
             QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-vf"),
             QStringLiteral("trim=start=%1:end=%2,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-")
                 .arg(fromS)
                 .arg(toS),
             QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    if (!p.waitForFinished(60000))
        return std::nan("");
    double most = std::nan("");
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (line.startsWith("lavfi.signalstats.YAVG="))
            most = std::isnan(most) ? line.mid(23).toDouble() : std::max(most, line.mid(23).toDouble());
    return most;
}

bool HaveFfmpeg()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()
           && !QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty();
}

QString AsfCheckFaults(const QString &file)
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        return {};
    QProcess check;
    check.start(QStringLiteral("python3"), {QStringLiteral(TESSALINE_ASFCHECK_PATH), file});
    if (!check.waitForFinished(60000))
        return QStringLiteral("asfcheck did not finish");
    if (check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0)
        return {};
    const QString faults = QString::fromUtf8(check.readAllStandardError()).trimmed();
    return faults.isEmpty() ? QStringLiteral("asfcheck exited with %1").arg(check.exitCode()) : faults;
}

QString BothStreamsToTheEnd(const QString &file, double recordedS, double *videoS, double *audioS)
{
    const QMap<QString, double> d = StreamDurations(file);
    const double video = d.value(QStringLiteral("video")), audio = d.value(QStringLiteral("audio"));
    *videoS = video;
    *audioS = audio;
    if (!(std::abs(video - audio) < 0.2 && video > recordedS - 0.8))
        return QStringLiteral("video %1 s, audio %2 s, recorded %3 s").arg(video).arg(audio).arg(recordedS);
    return FfmpegWarnings(file);
}

QString FinishedAsOnStop(const QString &file, MediaFileInfo *info)
{
    *info = Discover(file);
    if (!info->ok)
        return QStringLiteral("%1: %2").arg(file, info->error);
    QStringList wrong;
    if (info->videoStreams != 1 || info->audioStreams != 1)
        wrong << QStringLiteral("%1 video and %2 audio streams, not one of each")
                     .arg(info->videoStreams)
                     .arg(info->audioStreams);
    if (!info->seekable)
        wrong << QStringLiteral("not seekable");
    if (!HasAsfIndex(file))
        wrong << QStringLiteral("no index");
    return wrong.isEmpty() ? QString() : file + QStringLiteral(": ") + wrong.join(QStringLiteral("; "));
}

} // namespace testapp
