// SPDX-License-Identifier: GPL-2.0-or-later
// Microphones on a real sound server: PipeWire with WirePlumber and its PulseAudio server, started
// for the test under a runtime directory of its own, reached through GStreamer's PulseAudio
// provider as on a desktop without PipeWire's own GStreamer plugin. A recording keeps to the
// microphone picked: when that one goes away or the server moves the stream, no other microphone's
// sound comes out of the device's source. The two microphones play tones of their own, measured in
// what the source delivers.

#include "SoundServer.h"

#include "media/MediaInit.h"
#include "media/detail/MediaInternal.h"
#include "media/detail/SourceGuard.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <gst/gst.h>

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
        TMoniker picked;
        {
            TSysDevEnum mics(CLSID_AudioInputDeviceCategory);
            for (int i = 0; i < mics.CountFilters(); ++i)
                if (mics.Filters(i).FriendlyName == QLatin1String("Picked_Microphone"))
                    picked = mics.GetMoniker(i);
        }
        QVERIFY2(picked, "the server's microphone is not listed");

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
