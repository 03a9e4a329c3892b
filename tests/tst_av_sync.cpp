// SPDX-License-Identifier: GPL-2.0-or-later
// Picture and sound in step: a flash and a beep made at the same instant, once a second, recorded
// through the writer and read back by ffmpeg; each beep must start where its flash is shown. The
// sources are stamped exactly, so what is measured is the file's timestamps, not the machine's speed.

#include "media/detail/AsfWriterBin.h"
#include "media/detail/AudioTiming.h"
#include "Discover.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <atomic>
#include <cstdint>
#include <vector>

using media::AsfWriterBin;
using media::AudioStamps;
using media::kNoTime;

namespace {

constexpr int kWidth = 160, kHeight = 120, kFps = 30;
constexpr int kFlashes = 6; // at 1 s, 2 s, ... kFlashes s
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
void pushPictures(GstElement *src, int seconds)
{
    const gsize ySize = gsize(kWidth) * kHeight, size = ySize * 3 / 2;
    for (int i = 0; i < seconds * kFps; ++i) {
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
    const int64_t total = int64_t(kFlashes + 1) * rate;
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

// A clock that stands still until the test moves it: the time a buffer arrives at is the test's.
struct ManualClock {
    GstClock parent;
    std::atomic<guint64> now;
};
struct ManualClockClass {
    GstClockClass parent_class;
};
G_DEFINE_TYPE(ManualClock, manual_clock, GST_TYPE_CLOCK)

GstClockTime manualClockTime(GstClock *clock)
{
    return reinterpret_cast<ManualClock *>(clock)->now.load();
}
void manual_clock_class_init(ManualClockClass *k)
{
    GST_CLOCK_CLASS(k)->get_internal_time = manualClockTime;
}
void manual_clock_init(ManualClock *c)
{
    c->now = 0;
}

// A microphone whose buffers carry no timestamps, as PipeWire's do: its clock runs `slow` slower
// than the pipeline's, one buffer is lost on the way, and each buffer arrives some milliseconds
// after it was captured, all together after a stall of the machine.
struct UntimedMicrophone {
    int seconds = 0;
    int chunk = 0;
    double slow = 0;             // fraction of its rate
    int lostBuffer = -1;
    double stallFrom = -1, stallTo = -1; // s: buffers captured then arrive at its end

    // When the device captured its sample `j`, in s of the pipeline's clock.
    double captured(int64_t j, int rate) const { return double(j) * (1 + slow) / rate; }
    // How long after capture buffer `b`, ending at `end` s, arrives: a few ms, and more under load.
    double latency(int b, double end) const
    {
        if (end >= stallFrom && end < stallTo)
            return stallTo - end + 0.003;
        return 0.003 + 0.001 * double((b * 7919) % 23);
    }
};

// Pushes the microphone's buffers from this thread, moving the clock to each one's arrival first.
void pushUntimed(GstPad *writerPad, GstElement *pipeline, ManualClock *clock, const UntimedMicrophone &mic,
                 int rate)
{
    GstPad *src = gst_pad_new("microphone", GST_PAD_SRC);
    gst_pad_link(src, writerPad);
    gst_pad_set_active(src, TRUE);
    gst_pad_push_event(src, gst_event_new_stream_start("microphone"));
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 1, nullptr);
    gst_pad_push_event(src, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src, gst_event_new_segment(&segment));
    const GstClockTime base = gst_element_get_base_time(pipeline);
    const int64_t total = int64_t(double(mic.seconds) * rate / (1 + mic.slow));
    for (int b = 0; int64_t(b + 1) * mic.chunk <= total; ++b) {
        if (b == mic.lostBuffer)
            continue;
        GstBuffer *buf = gst_buffer_new_allocate(nullptr, gsize(mic.chunk) * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_WRITE);
        auto *s = reinterpret_cast<int16_t *>(map.data);
        for (int i = 0; i < mic.chunk; ++i) {
            const double t = mic.captured(int64_t(b) * mic.chunk + i, rate);
            const double inSecond = t - std::floor(t);
            const bool beep = t >= 1 && inSecond < double(kBeep) / GST_SECOND;
            s[i] = beep ? int16_t(std::lround(kBeepLevel * 32767 * std::sin(2 * M_PI * kBeepHz * inSecond))) : 0;
        }
        gst_buffer_unmap(buf, &map);
        const double end = mic.captured(int64_t(b + 1) * mic.chunk, rate);
        const GstClockTime arrival = base + GstClockTime((end + mic.latency(b, end)) * GST_SECOND);
        clock->now = std::max(clock->now.load(), arrival);
        if (gst_pad_push(src, buf) != GST_FLOW_OK)
            break;
    }
    gst_pad_push_event(src, gst_event_new_eos());
    gst_object_unref(src);
}

QString record(const WMProfileSettings &profile, const QString &path, int chunk,
               const UntimedMicrophone *untimed = nullptr)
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
        GstElement *audio = untimed ? nullptr : addAppSrc(
            pipeline, gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                          G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                          profile.AudioSampleRate, "channels", G_TYPE_INT,
                                          profile.AudioChannels, nullptr));
        GstPad *audioPad = writer.requestAudioPad();
        if (!linkTo(video, writer.requestVideoPad()) || (!untimed && !linkTo(audio, audioPad)))
            error = QStringLiteral("link");
        pushPictures(video, untimed ? untimed->seconds : kFlashes + 1);
        if (!untimed)
            pushSound(audio, profile.AudioSampleRate, profile.AudioChannels, chunk);
        auto *clock = reinterpret_cast<ManualClock *>(g_object_new(manual_clock_get_type(), nullptr));
        if (untimed) {
            // The pipeline's clock is to run before the microphone's first buffer, as it does with
            // live devices: the file sink does not wait for a first buffer to start.
            GstElement *sink = gst_bin_get_by_name(GST_BIN(writer.element()), "filesink");
            g_object_set(sink, "async", FALSE, nullptr);
            gst_object_unref(sink);
            gst_pipeline_use_clock(GST_PIPELINE(pipeline), GST_CLOCK(clock));
        }
        if (error.isEmpty()) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            if (untimed) {
                GstState state = GST_STATE_NULL;
                gst_element_get_state(pipeline, &state, nullptr, GST_SECOND);
                if (state < GST_STATE_PAUSED || !GST_ELEMENT_CLOCK(writer.element()))
                    error = QStringLiteral("the recording did not start");
                else
                    pushUntimed(audioPad, pipeline, clock, *untimed, profile.AudioSampleRate);
            }
            if (error.isEmpty())
                error = testapp::WaitForEnd(pipeline, 60, QStringLiteral("the recording did not finish"));
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), writer.element());
        gst_object_unref(clock);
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

// The same found by GStreamer's own decoders, from each decoded buffer's time.
struct GstReading {
    std::vector<double> flashes, beeps;
    int rate = 0;
    int quiet = 0;
};

GstFlowReturn onPicture(GstAppSink *sink, gpointer data)
{
    auto *r = static_cast<GstReading *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    GstBuffer *b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        guint64 sum = 0;
        for (gsize i = 0; i < gsize(kWidth) * kHeight && i < map.size; ++i)
            sum += map.data[i];
        if (sum > guint64(kWidth) * kHeight * 128)
            r->flashes.push_back(double(GST_BUFFER_PTS(b)) / GST_SECOND);
        gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn onSound(GstAppSink *sink, gpointer data)
{
    auto *r = static_cast<GstReading *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    GstBuffer *b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (b && r->rate > 0 && gst_buffer_map(b, &map, GST_MAP_READ)) {
        const auto *s = reinterpret_cast<const int16_t *>(map.data);
        const int threshold = int(kBeepLevel * 32767 / 2);
        for (gsize i = 0; i < map.size / 2; ++i) {
            if (std::abs(int(s[i])) >= threshold) {
                if (r->quiet >= r->rate / 5)
                    r->beeps.push_back(double(GST_BUFFER_PTS(b)) / GST_SECOND + double(i) / r->rate);
                r->quiet = 0;
            } else {
                ++r->quiet;
            }
        }
        gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void onDecoded(GstElement *, GstPad *pad, gpointer data)
{
    auto *pipeline = static_cast<GstElement *>(data);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    const bool video = caps && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
    if (caps)
        gst_caps_unref(caps);
    GstElement *convert = make(video ? "videoconvert" : "audioconvert");
    GstElement *filter = make("capsfilter");
    GstCaps *want = video ? gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", nullptr)
                          : gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                                G_TYPE_STRING, "interleaved", "channels", G_TYPE_INT, 1, nullptr);
    g_object_set(filter, "caps", want, nullptr);
    gst_caps_unref(want);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), video ? "pictures" : "sound");
    gst_bin_add_many(GST_BIN(pipeline), convert, filter, nullptr);
    gst_element_link_many(convert, filter, sink, nullptr);
    gst_element_sync_state_with_parent(convert);
    gst_element_sync_state_with_parent(filter);
    GstPad *in = gst_element_get_static_pad(convert, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    gst_object_unref(sink);
}

GstReading readWithGStreamer(const QString &path, int rate, QString *error)
{
    GstReading r;
    r.rate = rate;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *decode = make("uridecodebin");
    gchar *uri = gst_filename_to_uri(QFile::encodeName(path).constData(), nullptr);
    g_object_set(decode, "uri", uri, nullptr);
    g_free(uri);
    gst_bin_add(GST_BIN(pipeline), decode);
    for (const bool video : {true, false}) {
        GstElement *sink = gst_element_factory_make("appsink", video ? "pictures" : "sound");
        g_object_set(sink, "sync", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = video ? onPicture : onSound;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &r, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
    }
    g_signal_connect(decode, "pad-added", G_CALLBACK(onDecoded), pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    *error = testapp::WaitForEnd(pipeline, 60, QStringLiteral("decoding did not finish"));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return r;
}

// The beeps' offsets from their flashes, in ms, as the log shows them; whether each is within
// `bound` seconds and all within `spread` of each other.
bool inStep(const std::vector<double> &flashes, const std::vector<double> &beeps, double bound, double spread,
            QString *offsets)
{
    QStringList shown;
    double lo = 1, hi = -1;
    for (size_t i = 0; i < flashes.size() && i < beeps.size(); ++i) {
        const double offset = beeps[i] - flashes[i];
        shown << QString::number(offset * 1000, 'f', 1);
        lo = std::min(lo, offset);
        hi = std::max(hi, offset);
    }
    *offsets = shown.join(' ');
    return lo >= -bound && hi <= bound && hi - lo <= spread;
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

        QString error, offsets;
        const std::vector<double> flashes = flashTimes(path, &error);
        const std::vector<double> beeps = beepTimes(path, rate, &error);
        QCOMPARE(error, QString());
        QCOMPARE(int(flashes.size()), kFlashes);
        QCOMPARE(int(beeps.size()), kFlashes);
        const bool ffmpegInStep = inStep(flashes, beeps, 0.020, 0.005, &offsets);
        qInfo("ffmpeg: sound after picture (ms): %s", qPrintable(offsets));
        QVERIFY2(ffmpegInStep, qPrintable(offsets));

        const GstReading gst = readWithGStreamer(path, rate, &error);
        QCOMPARE(error, QString());
        QCOMPARE(int(gst.flashes.size()), kFlashes);
        QCOMPARE(int(gst.beeps.size()), kFlashes);
        const bool gstInStep = inStep(gst.flashes, gst.beeps, 0.020, 0.005, &offsets);
        qInfo("GStreamer: sound after picture (ms): %s", qPrintable(offsets));
        QVERIFY2(gstInStep, qPrintable(offsets));
    }

    // The times given to a microphone's buffers of 10 ms at 48 kHz, from what each came with. Each
    // row is a run of buffers: `arrivals` (ms, -1: none) and `stamps` (ms, -1: none) the device
    // gave, `want` the times written (ms).
    void stampsFollowTheCount_data()
    {
        using L = QList<double>;
        QTest::addColumn<L>("arrivals");
        QTest::addColumn<L>("stamps");
        QTest::addColumn<L>("want");
        const L none(8, -1);
        QTest::newRow("device's own times, unbroken") << none << L{0, 10, 20, 30, 40, 50, 60, 70}
                                                      << L{0, 10, 20, 30, 40, 50, 60, 70};
        QTest::newRow("device's times jitter: the count is kept")
            << none << L{0, 11, 19, 31, 40, 49, 61, 70} << L{0, 10, 20, 30, 40, 50, 60, 70};
        QTest::newRow("device's times jump: followed at once")
            << none << L{0, 10, 20, 530, 540, 550, 560, 570} << L{0, 10, 20, 530, 540, 550, 560, 570};
        QTest::newRow("device's times go back: followed at once")
            << none << L{100, 110, 120, 105, 115, 125, 135, 145} << L{100, 110, 120, 105, 115, 125, 135, 145};
        QTest::newRow("no times: from arrival less the length")
            << L{15, 25, 35, 45, 55, 65, 75, 85} << none << L{5, 15, 25, 35, 45, 55, 65, 75};
        QTest::newRow("no times, late arrivals under load do not move it")
            << L{15, 25, 80, 81, 82, 65, 75, 85} << none << L{5, 15, 25, 35, 45, 55, 65, 75};
        QTest::newRow("no times, an early arrival moves it back at once")
            << L{40, 50, 60, 45, 55, 65, 75, 85} << none << L{30, 40, 50, 35, 45, 55, 65, 75};
        QTest::newRow("neither time nor clock: nothing to stamp from") << none << none << none;
    }

    void stampsFollowTheCount()
    {
        QFETCH(QList<double>, arrivals);
        QFETCH(QList<double>, stamps);
        QFETCH(QList<double>, want);
        const auto ns = [](double ms) { return ms < 0 ? kNoTime : std::uint64_t(ms * 1e6); };
        AudioStamps s;
        s.restart(48000);
        for (int i = 0; i < want.size(); ++i)
            QCOMPARE(s.stamp(ns(stamps[i]), ns(arrivals[i]), 480), ns(want[i]));
    }

    // Buffers lost on the way, and a device clock slower than the pipeline's: the count is moved on
    // only once half a second of arrivals all came later than it, by the least of their lateness.
    void stampsCatchUpAfterLoss()
    {
        AudioStamps s;
        s.restart(48000);
        const std::uint64_t ms = 1'000'000;
        std::uint64_t last = 0;
        for (int i = 0; i < 100; ++i) { // 1 s on time, 3 ms after capture
            last = s.stamp(kNoTime, std::uint64_t(i + 1) * 10 * ms + 3 * ms, 480);
            QCOMPARE(last, std::uint64_t(i) * 10 * ms + 3 * ms);
        }
        // Two buffers lost (20 ms): what follows is late against the count by 20 ms, by more when busy.
        int moved = -1;
        for (int i = 102; i < 200 && moved < 0; ++i) {
            const std::uint64_t arrival = std::uint64_t(i + 1) * 10 * ms + 3 * ms + (i % 3 ? 0 : 15 * ms);
            const std::uint64_t t = s.stamp(kNoTime, arrival, 480);
            if (t != last + 10 * ms)
                moved = i;
            last = t;
        }
        // Moved half a second after the loss, onto the time of capture again.
        QVERIFY2(moved >= 150 && moved <= 153, qPrintable(QString::number(moved)));
        QCOMPARE(last, std::uint64_t(moved) * 10 * ms + 3 * ms);
        QCOMPARE(s.resyncs(), 1u);
    }

    // A microphone without timestamps whose clock is slower than the pipeline's, loses a buffer
    // and arrives late under load: the sound stays within 20 ms of the pictures over the minute.
    // (A lost buffer puts what follows it early by its length for up to half a second; the beep
    // after the loss comes later than that.)
    void untimedMicrophoneStaysInStep()
    {
        const int rate = 48000;
        WMProfileSettings profile = AsfWriterBin().profile();
        profile.AudioSampleRate = rate;
        profile.AudioChannels = 1;
        profile.AudioBitrate = 64000;
        profile.Width = kWidth;
        profile.Height = kHeight;
        profile.AvgTimePerFrame = 10000000 / kFps;
        UntimedMicrophone mic;
        mic.seconds = 61;
        mic.chunk = 1024;
        mic.slow = 0.0011;
        mic.lostBuffer = 103; // at 2.2 s
        mic.stallFrom = 30.2;
        mic.stallTo = 30.6;
        const QString path = dir_.filePath(QStringLiteral("untimed.wmv"));
        QCOMPARE(record(profile, path, 0, &mic), QString());

        QString error, offsets;
        const std::vector<double> flashes = flashTimes(path, &error);
        const std::vector<double> beeps = beepTimes(path, rate, &error);
        QCOMPARE(error, QString());
        QStringList found;
        for (double b : beeps)
            found << QString::number(b, 'f', 3);
        QCOMPARE(int(flashes.size()), mic.seconds - 1);
        QVERIFY2(int(beeps.size()) == mic.seconds - 1, qPrintable(found.join(' ')));
        const bool ok = inStep(flashes, beeps, 0.020, 0.040, &offsets);
        qInfo("sound after picture (ms): %s", qPrintable(offsets));
        QVERIFY2(ok, qPrintable(offsets));
    }
};

QTEST_GUILESS_MAIN(TestAvSync)
#include "tst_av_sync.moc"
