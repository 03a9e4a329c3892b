// SPDX-License-Identifier: GPL-2.0-or-later
// Picture and sound in step: a flash and a beep made at the same instant, once a second, recorded
// through the writer and read back by ffmpeg; each beep must start where its flash is shown. The
// sources are stamped exactly, so what is measured is the file's timestamps, not the machine's speed.

#include "media/detail/AsfWriterBin.h"
#include "Discover.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdint>
#include <vector>

using media::AsfWriterBin;

namespace {

constexpr int kWidth = 160, kHeight = 120, kFps = 30;
constexpr int kFlashes = 6;              // at 1 s, 2 s, ... kFlashes s
constexpr int kSeconds = kFlashes + 1;
constexpr GstClockTime kBeep = 100 * GST_MSECOND;
constexpr double kBeepHz = 1000.0;
constexpr double kBeepLevel = 0.5;      // of full scale

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qFatal("missing element %s", factory);
    return e;
}

GstElement *addAppSrc(GstElement *pipeline, GstCaps *caps)
{
    GstElement *src = make("appsrc");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", guint64(0), "block", FALSE,
                 nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline), src);
    return src;
}

bool linkTo(GstElement *from, GstPad *sinkPad)
{
    GstPad *src = gst_element_get_static_pad(from, "src");
    const bool ok = gst_pad_link(src, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    return ok;
}

// Black frames, and a white one at each whole second from the first on.
void pushPictures(GstElement *src)
{
    const gsize ySize = gsize(kWidth) * kHeight, size = ySize * 3 / 2;
    for (int i = 0; i < kSeconds * kFps; ++i) {
        GstBuffer *b = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_WRITE);
        const bool flash = i > 0 && i % kFps == 0;
        memset(map.data, flash ? 235 : 16, ySize);
        memset(map.data + ySize, 128, size - ySize);
        gst_buffer_unmap(b, &map);
        GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(GstClockTime(i), GST_SECOND, kFps);
        GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(GST_SECOND, 1, kFps);
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
}

// Silence, and a tone starting exactly at each whole second from the first on, in buffers of
// `chunk` samples.
void pushSound(GstElement *src, int rate, int channels, int chunk)
{
    const int64_t total = int64_t(kSeconds) * rate;
    const int64_t beepSamples = int64_t(gst_util_uint64_scale_int(kBeep, rate, GST_SECOND));
    for (int64_t at = 0; at < total; at += chunk) {
        const int n = int(std::min<int64_t>(chunk, total - at));
        GstBuffer *b = gst_buffer_new_allocate(nullptr, gsize(n) * channels * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_WRITE);
        auto *s = reinterpret_cast<int16_t *>(map.data);
        for (int i = 0; i < n; ++i) {
            const int64_t k = at + i, inSecond = k % rate;
            const bool beep = k >= rate && inSecond < beepSamples;
            const double v = beep ? kBeepLevel * std::sin(2 * M_PI * kBeepHz * double(inSecond) / rate) : 0.0;
            for (int c = 0; c < channels; ++c)
                s[i * channels + c] = int16_t(std::lround(v * 32767));
        }
        gst_buffer_unmap(b, &map);
        GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(GstClockTime(at), GST_SECOND, rate);
        GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(GstClockTime(n), GST_SECOND, rate);
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
}

QString record(const WMProfileSettings &profile, const QString &path, int chunk)
{
    GstElement *pipeline = gst_pipeline_new(nullptr);
    QString error;
    {
        AsfWriterBin writer;
        writer.configure(profile);
        writer.setFileName(path.toStdString());
        gst_bin_add(GST_BIN(pipeline), writer.element());
        GstElement *video = addAppSrc(
            pipeline, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                          kWidth, "height", G_TYPE_INT, kHeight, "framerate",
                                          GST_TYPE_FRACTION, kFps, 1, nullptr));
        GstElement *audio = addAppSrc(
            pipeline, gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                          G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                          profile.AudioSampleRate, "channels", G_TYPE_INT,
                                          profile.AudioChannels, nullptr));
        if (!linkTo(video, writer.requestVideoPad()) || !linkTo(audio, writer.requestAudioPad()))
            error = QStringLiteral("link");
        pushPictures(video);
        pushSound(audio, profile.AudioSampleRate, profile.AudioChannels, chunk);
        if (error.isEmpty()) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            error = testapp::WaitForEnd(pipeline, 60, QStringLiteral("the recording did not finish"));
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), writer.element());
    }
    gst_object_unref(pipeline);
    return error;
}

QByteArray run(const QStringList &args, QString *error, bool log = false)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        *error = QStringLiteral("ffmpeg %1: %2").arg(args.join(' '), QString::fromUtf8(p.readAllStandardError()));
    return log ? p.readAllStandardError() : p.readAllStandardOutput();
}

// Where ffmpeg shows the flashes, in seconds of the file's timeline.
std::vector<double> flashTimes(const QString &path, QString *error)
{
    const QByteArray out = run({"-v", "warning", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
                                "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null",
                                "-"},
                               error);
    std::vector<double> times;
    double pts = 0;
    for (const QByteArray &line : out.split('\n')) {
        const int at = line.indexOf("pts_time:");
        if (at >= 0)
            pts = line.mid(at + 9).trimmed().toDouble();
        else if (line.startsWith("lavfi.signalstats.YAVG=") && line.mid(23).toDouble() > 128)
            times.push_back(pts);
    }
    return times;
}

// Where ffmpeg's decoded sound starts each beep: the first sample reaching half the beep's level
// after a stretch of quiet, counted from the first decoded frame's time (the decoder gives nothing
// for the first packets, which only prime it).
std::vector<double> beepTimes(const QString &path, int rate, QString *error)
{
    const QByteArray log = run({"-v", "info", "-copyts", "-i", path, "-map", "0:a:0", "-af", "ashowinfo",
                                "-frames:a", "1", "-f", "null", "-"},
                               error, true);
    const int at = log.indexOf("pts_time:");
    if (at < 0) {
        *error = QStringLiteral("no decoded sound");
        return {};
    }
    const double start = log.mid(at + 9, log.indexOf(' ', at) - at - 9).toDouble();
    const QByteArray pcm = run({"-v", "warning", "-i", path, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"}, error);
    const auto *s = reinterpret_cast<const int16_t *>(pcm.constData());
    const qsizetype n = pcm.size() / 2;
    const int quietSamples = rate / 5;
    const int threshold = int(kBeepLevel * 32767 / 2);
    std::vector<double> times;
    int quiet = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (std::abs(int(s[i])) >= threshold) {
            if (quiet >= quietSamples)
                times.push_back(start + double(i) / rate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return times;
}

} // namespace

class TestAvSync : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

private slots:
    void initTestCase()
    {
        gst_init(nullptr, nullptr);
        QVERIFY(dir_.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("ffmpeg is not installed: the file cannot be read back by another reader");
    }

    // Each beep starts with its flash, within 20 ms (two thirds of a frame), at every rate the
    // encoder frames differently, and the offset stays put over the recording.
    void beepStartsWithFlash_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<int>("chunk"); // samples per buffer from the microphone
        QTest::newRow("48 kHz stereo") << 48000 << 2 << 128000 << 480;
        QTest::newRow("44.1 kHz stereo, odd buffers") << 44100 << 2 << 64000 << 1013;
        QTest::newRow("22.05 kHz mono") << 22050 << 1 << 32000 << 441;
        QTest::newRow("16 kHz mono") << 16000 << 1 << 24000 << 320;
    }

    void beepStartsWithFlash()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bitrate);
        QFETCH(int, chunk);
        WMProfileSettings profile = AsfWriterBin().profile();
        profile.AudioSampleRate = rate;
        profile.AudioChannels = channels;
        profile.AudioBitrate = bitrate;
        profile.Width = kWidth;
        profile.Height = kHeight;
        profile.AvgTimePerFrame = 10000000 / kFps;
        const QString path = dir_.filePath(QStringLiteral("sync-%1-%2.wmv").arg(rate).arg(channels));
        QCOMPARE(record(profile, path, chunk), QString());

        QString error;
        const std::vector<double> flashes = flashTimes(path, &error);
        const std::vector<double> beeps = beepTimes(path, rate, &error);
        QCOMPARE(error, QString());
        QCOMPARE(int(flashes.size()), kFlashes);
        QCOMPARE(int(beeps.size()), kFlashes);
        QStringList offsets;
        double lo = 1, hi = -1;
        for (int i = 0; i < kFlashes; ++i) {
            const double offset = beeps[size_t(i)] - flashes[size_t(i)];
            offsets << QString::number(offset * 1000, 'f', 1);
            lo = std::min(lo, offset);
            hi = std::max(hi, offset);
        }
        qInfo("sound after picture (ms): %s", qPrintable(offsets.join(' ')));
        QVERIFY2(lo >= -0.020 && hi <= 0.020, qPrintable(offsets.join(' ')));
        QVERIFY2(hi - lo <= 0.005, qPrintable(offsets.join(' ')));
    }
};

QTEST_GUILESS_MAIN(TestAvSync)
#include "tst_av_sync.moc"
