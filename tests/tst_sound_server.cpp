// SPDX-License-Identifier: GPL-2.0-or-later
// Microphones on a real sound server: PipeWire with WirePlumber and its PulseAudio server, started
// for the test under a runtime directory of its own, reached through GStreamer's PulseAudio
// provider as on a desktop without PipeWire's own GStreamer plugin. A recording keeps to the
// microphone picked: when that one goes away or the server moves the stream, no other microphone's
// sound comes out of the device's source. The two microphones play tones of their own, measured in
// what the source delivers.

#include "Discover.h"
#include "SoundServer.h"

#include "media/MediaInit.h"
#include "media/detail/AsfWriterBin.h"
#include "media/detail/MediaInternal.h"
#include "media/detail/SourceGuard.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>


namespace {

constexpr int kPickedHz = 440, kOtherHz = 1500;

// Every device provider out of use but the PulseAudio one and the virtual devices'.
void OnlyThePulseAudioProvider()
{
    GList *features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_DEVICE_PROVIDER_FACTORY);
    for (GList *l = features; l; l = l->next) {
        auto *feature = GST_PLUGIN_FEATURE(l->data);
        const char *name = GST_OBJECT_NAME(feature);
        const char *plugin = gst_plugin_feature_get_plugin_name(feature);
        if (std::strcmp(name, "pulsedeviceprovider") != 0 && !(plugin && std::strcmp(plugin, "tessalinevirtual") == 0))
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(features);
}

// The share of each tone in 16-bit mono samples at 48 kHz.
void ToneShares(const std::vector<qint16> &s, double &picked, double &other)
{
    const int n = int(s.size());
    double total = 0;
    for (qint16 v : s)
        total += double(v) * v;
    // Goertzel: the energy at one frequency, over the whole stretch.
    auto power = [&](int hz) {
        const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int i = 0; i < n; ++i) {
            const double s0 = s[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return (s1 * s1 + s2 * s2 - c * s1 * s2) * 2 / n;
    };
    picked = total > 0 ? power(kPickedHz) / total : 0;
    other = total > 0 ? power(kOtherHz) / total : 0;
}

// What a device's source element delivers, as the device filter makes it, split at a moment.
struct Capture {
    std::mutex lock;
    QElapsedTimer clock;
    qint64 splitMs = -1;
    std::vector<qint16> before, after;
};

GstPadProbeReturn Collect(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *c = static_cast<Capture *>(data);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        std::lock_guard<std::mutex> g(c->lock);
        std::vector<qint16> &to = c->splitMs >= 0 && c->clock.elapsed() >= c->splitMs ? c->after : c->before;
        const auto *p = reinterpret_cast<const qint16 *>(map.data);
        to.insert(to.end(), p, p + map.size / 2);
        gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
}

// A beep of 100 ms at 1 kHz and half the full scale at the start of every second of 48 kHz mono.
constexpr int kRate = 48000;
constexpr int kBeepLevel = 16383;

QByteArray Beeps(int seconds)
{
    QByteArray raw(seconds * kRate * 2, '\0');
    auto *s = reinterpret_cast<qint16 *>(raw.data());
    for (int k = 0; k < seconds; ++k)
        for (int i = 0; i < kRate / 10; ++i)
            s[k * kRate + i] = qint16(std::lround(kBeepLevel * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    return raw;
}

// Where each beep starts in 16-bit mono sound, in samples: the first sample past half the beep's
// level after a fifth of a second below it.
std::vector<qint64> BeepStarts(const qint16 *s, qint64 n)
{
    std::vector<qint64> starts;
    qint64 quiet = 0;
    for (qint64 i = 0; i < n; ++i) {
        if (std::abs(int(s[i])) >= kBeepLevel / 2) {
            if (quiet >= kRate / 5)
                starts.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return starts;
}

// What the device's source delivers: the sound, and the running time the source gave each buffer.
struct Delivered {
    std::mutex lock;
    GstSegment segment;
    std::vector<qint16> samples;
    std::vector<std::pair<qint64, GstClockTime>> times; // (first sample, running time)
};

GstPadProbeReturn Deliver(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *d = static_cast<Delivered *>(data);
    std::lock_guard<std::mutex> g(d->lock);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
            const GstSegment *seg = nullptr;
            gst_event_parse_segment(ev, &seg);
            gst_segment_copy_into(seg, &d->segment);
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        d->times.emplace_back(qint64(d->samples.size()),
                              GST_BUFFER_PTS_IS_VALID(b)
                                  ? gst_segment_to_running_time(&d->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(b))
                                  : GST_CLOCK_TIME_NONE);
        const auto *p = reinterpret_cast<const qint16 *>(map.data);
        d->samples.insert(d->samples.end(), p, p + map.size / 2);
        gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
}

QByteArray Ffmpeg(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput() + p.readAllStandardError();
}

// The microphone of that name as the program lists it now, or null.
TMoniker ListedMicrophone(const QString &name)
{
    TSysDevEnum mics(CLSID_AudioInputDeviceCategory);
    for (int i = 0; i < mics.CountFilters(); ++i)
        if (mics.Filters(i).FriendlyName == name)
            return mics.GetMoniker(i);
    return nullptr;
}

} // namespace

class TstSoundServer : public QObject {
    Q_OBJECT
    std::unique_ptr<testapp::SoundServer> server_;

private slots:
    void initTestCase()
    {
        for (const char *tool : {"pactl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        GstElementFactory *pulsesrc = gst_element_factory_find("pulsesrc");
        if (!pulsesrc)
            QSKIP("pulsesrc is not installed");
        gst_object_unref(pulsesrc);
        server_ = std::make_unique<testapp::SoundServer>(true);
        if (!server_->unavailable().isEmpty())
            QSKIP(qPrintable(server_->unavailable()));
        server_->useInThisProcess();
        OnlyThePulseAudioProvider();
        virtualdev::SetMicrophones({});
    }
    void cleanupTestCase() { server_.reset(); }

    // A microphone whose sound is written to it sample by sample at the server's own pace, beeps
    // exactly a second of samples apart, recorded through the writer: each beep is in the file where
    // the source put it. The beeps are as far apart in the file as in the samples delivered (a
    // recorder that follows its clock instead of the samples stretches or squeezes the sound), and
    // the sound is written at the times the source gave it (no delay of the encoder's or of the
    // stamping left in it).
    void soundKeepsItsSamplesAndTimes()
    {
        for (const char *tool : {"pacat", "pw-link", "ffmpeg"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        constexpr int kSeconds = 10;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile feed(dir.filePath(QStringLiteral("beeps.raw")));
        QVERIFY(feed.open(QIODevice::WriteOnly));
        feed.write(Beeps(kSeconds + 5));
        feed.close();

        const QString module = server_->loadModule({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=exact_mic"),
                                                    QStringLiteral("sink_properties=device.description=Exact_Microphone"),
                                                    QStringLiteral("media.class=Audio/Source/Virtual"),
                                                    QStringLiteral("channel_map=mono"), QStringLiteral("rate=48000")});
        QVERIFY(!module.isEmpty());
        QProcess player;
        player.setProcessEnvironment(server_->environment());
        player.setStandardOutputFile(QProcess::nullDevice());
        player.setStandardErrorFile(QProcess::nullDevice());
        player.setStandardInputFile(feed.fileName());
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                              QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                                              QStringLiteral("--channel-map=mono"), QStringLiteral("--latency-msec=100"),
                                              QStringLiteral("--property=node.name=exact_feed")});
        QVERIFY(player.waitForStarted(5000));
        auto links = [&](const QStringList &args) {
            QProcess p;
            p.setProcessEnvironment(server_->environment());
            p.start(QStringLiteral("pw-link"), args);
            p.waitForFinished(5000);
            return QString::fromUtf8(p.readAllStandardOutput());
        };
        // The session manager links the player to the server's output, in that output's channels (a
        // stream left unlinked is given no format and plays silence); one of them feeds the microphone.
        QString output;
        QVERIFY(QTest::qWaitFor([&] {
            for (const QString &port : links({QStringLiteral("-o")}).split(QLatin1Char('\n')))
                if (port.startsWith(QLatin1String("exact_feed:output_")))
                    output = port.trimmed();
            return !output.isEmpty();
        }, 10000));
        links({output, QStringLiteral("exact_mic:input_MONO")});

        TMoniker mic;
        QVERIFY(QTest::qWaitFor([&] { return bool(mic = ListedMicrophone(QStringLiteral("Exact_Microphone"))); }, 10000));

        const QString path = dir.filePath(QStringLiteral("exact.wmv"));
        Delivered delivered;
        gst_segment_init(&delivered.segment, GST_FORMAT_TIME);
        GstElement *pipeline = gst_pipeline_new(nullptr);
        QString error;
        {
            media::AsfWriterBin writer;
            WMProfileSettings profile = writer.profile();
            profile.AudioSampleRate = kRate;
            profile.AudioChannels = 1;
            profile.AudioBitrate = 64000;
            profile.Width = 160;
            profile.Height = 120;
            profile.AvgTimePerFrame = 333333;
            writer.configure(profile);
            writer.setFileName(path.toStdString());
            gst_bin_add(GST_BIN(pipeline), writer.element());
            GstElement *src = gst_device_create_element(mic->device.get(), nullptr);
            QVERIFY(src);
            media::KeepToPickedSource(src, mic->device.get());
            GstElement *caps = gst_element_factory_make("capsfilter", nullptr);
            media::CapsRef format = media::CapsRef::Take(gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1"));
            g_object_set(caps, "caps", format.get(), nullptr);
            GstElement *camera = gst_element_factory_make("videotestsrc", nullptr);
            g_object_set(camera, "is-live", TRUE, "pattern", 2 /* black */, nullptr);
            GstElement *pictures = gst_element_factory_make("capsfilter", nullptr);
            media::CapsRef picture = media::CapsRef::Take(
                gst_caps_from_string("video/x-raw,format=I420,width=160,height=120,framerate=30/1"));
            g_object_set(pictures, "caps", picture.get(), nullptr);
            gst_bin_add_many(GST_BIN(pipeline), src, caps, camera, pictures, nullptr);
            GstPad *audioPad = writer.requestAudioPad(), *videoPad = writer.requestVideoPad();
            GstPad *capsOut = gst_element_get_static_pad(caps, "src"), *picturesOut = gst_element_get_static_pad(pictures, "src");
            QVERIFY(gst_element_link(src, caps) && gst_element_link(camera, pictures));
            QCOMPARE(gst_pad_link(capsOut, audioPad), GST_PAD_LINK_OK);
            QCOMPARE(gst_pad_link(picturesOut, videoPad), GST_PAD_LINK_OK);
            gst_pad_add_probe(capsOut, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                              Deliver, &delivered, nullptr);
            gst_object_unref(capsOut);
            gst_object_unref(picturesOut);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            QTest::qWait(kSeconds * 1000);
            gst_element_send_event(pipeline, gst_event_new_eos());
            error = testapp::WaitForEnd(pipeline, 30, QStringLiteral("the recording did not finish"));
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), writer.element());
        }
        gst_object_unref(pipeline);
        player.kill();
        player.waitForFinished(5000);
        server_->unloadModule(module);
        QCOMPARE(error, QString());

        // The beeps as delivered, and the running time the source gave each.
        std::vector<qint64> sent;
        std::vector<double> sentAt;
        {
            std::lock_guard<std::mutex> g(delivered.lock);
            sent = BeepStarts(delivered.samples.data(), qint64(delivered.samples.size()));
            for (qint64 i : sent) {
                auto it = std::upper_bound(delivered.times.begin(), delivered.times.end(), std::make_pair(i, GST_CLOCK_TIME_NONE),
                                           [](const auto &a, const auto &b) { return a.first < b.first; });
                QVERIFY(it != delivered.times.begin());
                --it;
                QVERIFY2(GST_CLOCK_TIME_IS_VALID(it->second), "the PulseAudio source gave a buffer no time");
                sentAt.push_back(double(it->second) / GST_SECOND + double(i - it->first) / kRate);
            }
        }
        // The beeps in the file, as ffmpeg decodes it, from the time of its first decoded sound.
        const QByteArray info = Ffmpeg({QStringLiteral("-v"), QStringLiteral("info"), QStringLiteral("-copyts"), QStringLiteral("-i"), path,
                                        QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-af"), QStringLiteral("ashowinfo"),
                                        QStringLiteral("-frames:a"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("null"),
                                        QStringLiteral("-")});
        const int at = info.indexOf("pts_time:");
        QVERIFY2(at >= 0, "ffmpeg decoded no sound");
        const double start = info.mid(at + 9, info.indexOf(' ', at) - at - 9).toDouble();
        const QByteArray pcm = Ffmpeg({QStringLiteral("-v"), QStringLiteral("warning"), QStringLiteral("-i"), path,
                                       QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-f"), QStringLiteral("s16le"),
                                       QStringLiteral("-")});
        const std::vector<qint64> written = BeepStarts(reinterpret_cast<const qint16 *>(pcm.constData()), pcm.size() / 2);

        // Pair each beep in the file with the delivered beep at about its time.
        QString table;
        int paired = 0;
        double worst = 0, worstStep = 0;
        std::vector<double> filed;
        for (qint64 i : written)
            filed.push_back(start + double(i) / kRate);
        for (std::size_t k = 0; k < sentAt.size(); ++k) {
            auto near = std::min_element(filed.begin(), filed.end(), [&](double a, double b) {
                return std::abs(a - sentAt[k]) < std::abs(b - sentAt[k]);
            });
            if (near == filed.end() || std::abs(*near - sentAt[k]) > 0.5)
                continue; // before the file's first sound, or after its last
            const double off = (*near - sentAt[k]) * 1000;
            worst = std::max(worst, std::abs(off));
            if (k > 0 && near != filed.begin()) {
                const double step = (*near - *(near - 1)) * 1000 - double(sent[k] - sent[k - 1]) * 1000 / kRate;
                worstStep = std::max(worstStep, std::abs(step));
            }
            table += QStringLiteral(" %1:%2").arg(k).arg(off, 0, 'f', 2);
            ++paired;
        }
        qInfo("%zu beeps delivered, %zu in the file; file minus source (ms):%s; spacing off by up to %.2f ms",
              sent.size(), written.size(), qPrintable(table), worstStep);
        QVERIFY2(paired >= kSeconds - 3, qPrintable(table));
        // A millisecond: where a decoded WMA onset crosses half the beep's level, not a drift or a
        // delay (one 10 ms buffer, the encoder's 42.7 ms).
        QVERIFY2(worst < 1.0, qPrintable(table));
        QVERIFY2(worstStep < 1.0, qPrintable(table));
    }

    // The microphone picked goes away, or the server is told to move the recording to another
    // source: nothing of the other microphone is recorded. What the recording does without its
    // microphone is the fault handling's; the picked one's tone is there up to the fault.
    void keepsToThePickedMicrophone_data()
    {
        QTest::addColumn<bool>("unplug");
        // The stream's request not to be moved withdrawn again, as plain PulseAudio ignores it.
        QTest::addColumn<bool>("movable");
        QTest::newRow("the picked microphone unplugged") << true << false;
        QTest::newRow("the stream moved by the server") << false << false;
        QTest::newRow("moved by a server that moves it anyway") << false << true;
    }
    void keepsToThePickedMicrophone()
    {
        QFETCH(bool, unplug);
        QFETCH(bool, movable);
        QVERIFY(server_->plugMicrophone(QStringLiteral("picked_mic"), QStringLiteral("Picked_Microphone"), kPickedHz));
        QVERIFY(server_->plugMicrophone(QStringLiteral("other_mic"), QStringLiteral("Other_Microphone"), kOtherHz));
        // Listed once the program's providers have heard of it, which may be a moment after the server has.
        TMoniker picked;
        QVERIFY2(QTest::qWaitFor([&] { return bool(picked = ListedMicrophone(QStringLiteral("Picked_Microphone"))); }, 10000),
                 "the server's microphone is not listed");

        // The device's element as the device filter makes it, into a sink that takes what comes.
        GstElement *pipeline = gst_pipeline_new(nullptr);
        GstElement *src = gst_device_create_element(picked->device.get(), nullptr);
        QVERIFY(src);
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(gst_element_get_factory(src))), QStringLiteral("pulsesrc"));
        media::KeepToPickedSource(src, picked->device.get());
        if (movable) {
            GstStructure *none = gst_structure_new_empty("props");
            g_object_set(src, "stream-properties", none, nullptr);
            gst_structure_free(none);
        }
        GstElement *caps = gst_element_factory_make("capsfilter", nullptr);
        media::CapsRef format = media::CapsRef::Take(gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1"));
        g_object_set(caps, "caps", format.get(), nullptr);
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, caps, sink, nullptr);
        QVERIFY(gst_element_link_many(src, caps, sink, nullptr));
        Capture capture;
        capture.clock.start();
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Collect, &capture, nullptr);
        gst_object_unref(pad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // A second of the picked microphone's sound (the session manager links the stream first).
        // Half a second of the picked microphone's tone (its player and the stream are linked first).
        const bool flowing = QTest::qWaitFor([&] {
            std::lock_guard<std::mutex> g(capture.lock);
            if (capture.before.size() < 24000)
                return false;
            double p = 0, o = 0;
            ToneShares(std::vector<qint16>(capture.before.end() - 24000, capture.before.end()), p, o);
            return p > 0.5;
        }, 15000);
        QVERIFY2(flowing, "no sound from the picked microphone");

        if (unplug) {
            server_->pullMicrophone(QStringLiteral("picked_mic"));
        } else {
            // The recording stream moved to the other microphone, as a sound server does on its own.
            QProcess list;
            list.setProcessEnvironment(server_->environment());
            list.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
            QVERIFY(list.waitForFinished(5000));
            const QStringList rows = QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QCOMPARE(rows.size(), 1);
            QProcess move;
            move.setProcessEnvironment(server_->environment());
            move.start(QStringLiteral("pactl"), {QStringLiteral("move-source-output"), rows[0].section(QLatin1Char('\t'), 0, 0),
                                                  QStringLiteral("other_mic")});
            QVERIFY(move.waitForFinished(5000));
        }
        {
            // What arrives from half a second after the fault on counts.
            std::lock_guard<std::mutex> g(capture.lock);
            capture.splitMs = capture.clock.elapsed() + 500;
        }
        QTest::qWait(2500);
        // The loss is reported on the bus, not left silent.
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        server_->pullMicrophone(QStringLiteral("picked_mic"));
        server_->pullMicrophone(QStringLiteral("other_mic"));

        double pickedShare = 0, otherShare = 0;
        ToneShares(capture.after, pickedShare, otherShare);
        QString reported;
        if (error) {
            GError *e = nullptr;
            gst_message_parse_error(error, &e, nullptr);
            reported = QString::fromUtf8(e ? e->message : "");
            g_clear_error(&e);
            gst_message_unref(error);
        }
        qInfo("after the fault: %zu samples, picked tone %.3f, other tone %.3f; reported: %s", capture.after.size(),
              pickedShare, otherShare, qPrintable(reported));
        // Never the other microphone's sound.
        QVERIFY2(capture.after.empty() || otherShare < 0.01,
                 qPrintable(QStringLiteral("the other microphone's tone is %1 of what came after the fault").arg(otherShare)));
        // The microphone gone: the loss is reported. (A move answered by PipeWire's server may
        // leave the stream unlinked and silent for a while instead of moving it; what matters
        // there is that no other microphone is heard.)
        if (unplug)
            QVERIFY2(!reported.isEmpty(), "the microphone was lost and nothing said so");
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    media::Initialize(&argc, &argv);
    virtualdev::Register();
    TstSoundServer tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_sound_server.moc"
