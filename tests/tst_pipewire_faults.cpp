// SPDX-License-Identifier: GPL-2.0-or-later
// Devices that misbehave on a real PipeWire daemon, recorded through the real window: a camera
// node and a microphone node made by producer processes of their own (a GStreamer camera, and a
// player whose stream is a microphone playing a tone), reached through PipeWire's own device provider as on
// a current desktop. The producer stalls (stopped), vanishes (killed: its node is removed) while
// recording, or never answers from the start. Stop stays within 2 s, the file is finished as on a
// normal Stop, the other device's stream is kept, the log names the device, and the next Start
// records. PipeWire, WirePlumber and pipewire-pulse run for the test under a runtime directory of
// their own; without them the test skips.

#include "Discover.h"
#include "FileChecks.h"
#include "SoundServer.h"
#include "TestApp.h"
#include "helpers/Checks.h"
#include "helpers/Drive.h"

#include "media/FilterGraph.h"
#include "media/MediaInit.h"
#include "media/detail/MediaInternal.h"
#include "media/virtual/VirtualDevices.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace testapp;

namespace {

using drive::Idle;
using drive::Recording;

const QString kCamera = QStringLiteral("Fault_Camera");
const QString kMicrophone = QStringLiteral("Fault_Microphone");

QStringList LogLines()
{
    return F_Main->Memo1->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The rows whose microphone is reached through the server's PulseAudio side (pulsesrc), as on a
// desktop without PipeWire's own GStreamer plugin; the others go through PipeWire's provider.
bool OnThePulseAudioPath()
{
    return QByteArray(QTest::currentDataTag()).endsWith("on the PulseAudio path");
}

// The device providers a row records from: PipeWire's, or the PulseAudio one with the camera a
// virtual one (that provider has no cameras). The virtual devices' provider stays in both; every
// other is out of use. The program's providers follow the registry's ranks at each listing.
void UseProviders(bool pulse)
{
    GList *features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_DEVICE_PROVIDER_FACTORY);
    for (GList *l = features; l; l = l->next) {
        auto *feature = GST_PLUGIN_FEATURE(l->data);
        const char *name = GST_OBJECT_NAME(feature);
        const char *plugin = gst_plugin_feature_get_plugin_name(feature);
        const bool used = (plugin && std::strcmp(plugin, "tessalinevirtual") == 0)
                          || std::strcmp(name, pulse ? "pulsedeviceprovider" : "pipewiredeviceprovider") == 0;
        gst_plugin_feature_set_rank(feature, used ? GST_RANK_PRIMARY : GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(features);
}

// Whether a device provider lists a device of that name with its formats: a node is listed
// before its formats are known, and a Start then would have none to offer. One monitor of both
// servers' providers, started once (before any row takes one out of use) and kept for the process,
// as the program keeps its providers.
bool ListedWithFormats(const QString &name)
{
    static GstDeviceMonitor *monitor = [] {
        UseProviders(false);
        GstPluginFeature *pulse = gst_registry_lookup_feature(gst_registry_get(), "pulsedeviceprovider");
        if (pulse) {
            gst_plugin_feature_set_rank(pulse, GST_RANK_PRIMARY);
            gst_object_unref(pulse);
        }
        GstDeviceMonitor *m = gst_device_monitor_new();
        gst_device_monitor_add_filter(m, "Video/Source", nullptr);
        gst_device_monitor_add_filter(m, "Audio/Source", nullptr);
        gst_device_monitor_start(m);
        return m;
    }();
    bool found = false;
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *l = devices; l && !found; l = l->next) {
        auto *dev = GST_DEVICE(l->data);
        gchar *display = gst_device_get_display_name(dev);
        GstCaps *caps = gst_device_get_caps(dev);
        found = name == QString::fromUtf8(display) && caps && !gst_caps_is_empty(caps)
                && gst_structure_has_field(gst_caps_get_structure(caps, 0), "format");
        if (caps)
            gst_caps_unref(caps);
        g_free(display);
    }
    g_list_free_full(devices, gst_object_unref);
    return found;
}

// The device of that name as the program lists it now, with its formats known (else null: the
// program's own providers hear of a node in their own time, after the test's monitor may have).
TMoniker ProgramListed(const TGUID &category, const QString &name)
{
    TSysDevEnum devices(category);
    for (int i = 0; i < devices.CountFilters(); ++i) {
        if (devices.Filters(i).FriendlyName != name)
            continue;
        TMoniker device = devices.GetMoniker(i);
        GstCaps *caps = device && device->device ? gst_device_get_caps(device->device.get()) : nullptr;
        const bool formats = caps && !gst_caps_is_empty(caps)
                             && gst_structure_has_field(gst_caps_get_structure(caps, 0), "format");
        if (caps)
            gst_caps_unref(caps);
        return formats ? device : nullptr;
    }
    return nullptr;
}

// Whether the program lists both devices of the row with their formats, so that a Start offers
// them.
bool ProgramListsBoth()
{
    return ProgramListed(CLSID_VideoInputDeviceCategory, kCamera) && ProgramListed(CLSID_AudioInputDeviceCategory, kMicrophone);
}

// The element the program records the microphone of that name with, as it lists it now (empty
// when it does not list it).
QString MicrophoneElement(const QString &name)
{
    const TMoniker mic = ProgramListed(CLSID_AudioInputDeviceCategory, name);
    GstElement *e = mic && mic->device ? gst_device_create_element(mic->device.get(), nullptr) : nullptr;
    if (!e)
        return {};
    const QString factory = QString::fromUtf8(GST_OBJECT_NAME(gst_element_get_factory(e)));
    gst_object_unref(gst_object_ref_sink(e));
    return factory;
}

// The producers of the two nodes, each a process (group) of its own that a test stops, resumes or
// kills.
class Producers {
public:
    // `camera`: whether a camera node is made too (else the camera is not the server's).
    Producers(const SoundServer &server, QString tone, bool camera)
        : server_(server), tone_(std::move(tone)), withCamera_(camera)
    {
    }
    ~Producers() { endAll(); }

    // The camera: a moving test picture that a GStreamer pipeline provides as a video source node.
    bool plugCamera()
    {
        camera_ = launch(QStringLiteral("gst-launch-1.0"),
                         {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("is-live=true"),
                          QStringLiteral("pattern=smpte"), QStringLiteral("horizontal-speed=4"), QStringLiteral("!"),
                          QStringLiteral("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"),
                          QStringLiteral("!"), QStringLiteral("pipewiresink"), QStringLiteral("mode=provide"),
                          QStringLiteral("stream-properties=props,media.class=Video/Source,node.name=fault_cam,"
                                         "node.description=%1")
                              .arg(kCamera)});
        return camera_ && waitForNode(QStringLiteral("fault_cam"), true)
               && QTest::qWaitFor([] { return ListedWithFormats(kCamera); }, 15000);
    }

    // The microphone: a player whose stream is a source node of its own process, playing a
    // 440 Hz tone (longer than any row records) in the format it offers.
    bool plugMicrophone()
    {
        // Its own clock, as a sound card's node is for its microphone: a server-side node in the
        // player's group drives it (else it would follow the camera's producer, and a stalled
        // camera would stall it too).
        if (clock_.isEmpty())
            clock_ = server_.loadModule({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=fault_mic_clock"),
                                         QStringLiteral("sink_properties=node.group=fault_mic_group")});
        if (clock_.isEmpty())
            return false;
        microphone_ = launch(QStringLiteral("pw-cat"),
                             {QStringLiteral("--playback"), QStringLiteral("--rate"), QStringLiteral("48000"),
                              QStringLiteral("--channels"), QStringLiteral("1"), QStringLiteral("--format"),
                              QStringLiteral("s16"), QStringLiteral("-P"),
                              QStringLiteral("{ media.class=Audio/Source node.name=fault_mic node.description=%1 node.group=fault_mic_group }")
                                  .arg(kMicrophone),
                              tone_});
        return microphone_ && waitForNode(QStringLiteral("fault_mic"), true)
               && QTest::qWaitFor([] { return ListedWithFormats(kMicrophone); }, 15000);
    }

    QProcess *of(bool camera) const { return camera ? camera_.get() : microphone_.get(); }
    // The producer stops answering (SIGSTOP) or goes on (SIGCONT).
    void pause(bool camera, bool paused)
    {
        if (QProcess *p = of(camera))
            ::kill(-pid_t(p->processId()), paused ? SIGSTOP : SIGCONT);
    }
    // The producer is killed: the server removes its node.
    bool kill(bool camera)
    {
        QProcess *p = of(camera);
        if (!p)
            return false;
        ::kill(-pid_t(p->processId()), SIGKILL);
        p->waitForFinished(5000);
        return waitForNode(camera ? QStringLiteral("fault_cam") : QStringLiteral("fault_mic"), false);
    }

    // Both producers started afresh. (A camera provided by pipewiresink does not always serve a
    // second recording after the first has ended, stopped or not, on PipeWire 0.3.65: a fresh one
    // stands for the device plugged in again.)
    bool replugAll()
    {
        endAll();
        return (!withCamera_ || plugCamera()) && plugMicrophone();
    }

    void endAll()
    {
        for (std::unique_ptr<QProcess> *p : {&microphone_, &camera_}) {
            if (*p && (*p)->state() != QProcess::NotRunning) {
                ::kill(-pid_t((*p)->processId()), SIGCONT);
                ::kill(-pid_t((*p)->processId()), SIGKILL);
                (*p)->waitForFinished(5000);
            }
            p->reset();
        }
        waitForNode(QStringLiteral("fault_cam"), false);
        waitForNode(QStringLiteral("fault_mic"), false);
        if (!clock_.isEmpty())
            server_.unloadModule(clock_);
        clock_.clear();
    }

private:
    std::unique_ptr<QProcess> launch(const QString &program, const QStringList &args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(server_.environment());
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
        // A process group of its own, so that a signal reaches the whole producer.
        p->setChildProcessModifier([] { ::setpgid(0, 0); });
        p->start(program, args);
        if (!p->waitForStarted(5000))
            return nullptr;
        return p;
    }

    bool waitForNode(const QString &name, bool present) const
    {
        QElapsedTimer t;
        t.start();
        while (server_.hasNode(name) != present) {
            if (t.elapsed() > 15000)
                return false;
            QTest::qWait(100);
        }
        return true;
    }

    const SoundServer &server_;
    const QString tone_; // the microphone's sound, a WAV file
    const bool withCamera_;
    QString clock_;      // the server's module that drives the microphone
    std::unique_ptr<QProcess> camera_, microphone_;
};

// A WAV file of a 440 Hz tone, 16-bit mono at 48 kHz.
bool WriteTone(const QString &path, int seconds)
{
    const quint32 rate = 48000, samples = rate * quint32(seconds), bytes = samples * 2;
    QByteArray wav;
    auto u32 = [&](quint32 v) { wav.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](quint16 v) { wav.append(reinterpret_cast<const char *>(&v), 2); };
    wav.append("RIFF");
    u32(36 + bytes);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(bytes);
    for (quint32 i = 0; i < samples; ++i)
        u16(quint16(qint16(std::lround(0.3 * 32767 * std::sin(2 * M_PI * 440 * i / rate)))));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(wav) == wav.size();
}

// A short recording into a fresh folder, on the same two nodes: the window records again.
void RecordsAgain()
{
    // The devices plugged in again are offered once the program has heard of them.
    QVERIFY2(QTest::qWaitFor(ProgramListsBoth, 15000), "the program does not list both devices again");
    const QString file = TempDir(QStringLiteral("pw-again")) + QStringLiteral("/again.wmv");
    drive::Boxes boxes;
    drive::Start(file);
    QVERIFY2(Recording(), qPrintable(QStringLiteral("Start %1, Stop %2, graph %3; boxes: %4; log: %5")
                                         .arg(F_Main->B_Start->isEnabled() ? "enabled" : "disabled",
                                              F_Main->B_Stop->isEnabled() ? "enabled" : "disabled",
                                              F_Main->FilterGraph1->Active() ? "active" : "inactive",
                                              boxes.texts().join(QStringLiteral(" / ")),
                                              LogLines().join(QStringLiteral(" / ")))));
    QTest::qWait(1500);
    F_Main->B_Stop->click();
    QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
    QVERIFY(Idle());
    // Nothing lost on the way: no device said (a line about pictures lost to a busy machine may be).
    const QStringList lines = LogLines();
    QVERIFY2(lines.first() == QStringLiteral("録画開始") && lines.last() == QStringLiteral("録画停止")
                 && lines.filter(QStringLiteral("録画は続けています")).isEmpty() && lines.size() <= 4,
             qPrintable(lines.join('\n')));
    const MediaFileInfo info = Discover(file);
    QVERIFY2(info.ok, qPrintable(info.error));
    QVERIFY(info.seekable);
    QVERIFY2(info.durationS > 0.8, qPrintable(QString::number(info.durationS)));
}

} // namespace

class TestPipeWireFaults : public QObject {
    Q_OBJECT
    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<Producers> producers_;
    QString tone_;

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pw-cat")).isEmpty())
            QSKIP("pw-cat is not installed");
        tone_ = TempDir(QStringLiteral("pw-tone")) + QStringLiteral("/tone.wav");
        QVERIFY(WriteTone(tone_, 60));
        server_ = std::make_unique<SoundServer>(true);
        if (!server_->unavailable().isEmpty())
            QSKIP(qPrintable(server_->unavailable()));
        // Before the providers start: they reach this server and no other.
        server_->useInThisProcess();
        int argc = 0;
        char **argv = nullptr;
        media::Initialize(&argc, &argv);
        for (const char *element : {"pipewiresrc", "pipewiresink"}) {
            GstElementFactory *f = gst_element_factory_find(element);
            if (!f)
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(element))));
            gst_object_unref(f);
        }
        virtualdev::Register();
        virtualdev::SetCameras({});
        virtualdev::SetMicrophones({});
        // The test's own view of the devices starts with both servers' providers.
        ListedWithFormats(QString());
    }
    void cleanupTestCase()
    {
        producers_.reset();
        server_.reset();
    }
    void init()
    {
        ResetModalTimeouts();
        const bool pulse = OnThePulseAudioPath();
        if (pulse) {
            GstElementFactory *f = gst_element_factory_find("pulsesrc");
            if (!f)
                QSKIP("pulsesrc is not installed");
            gst_object_unref(f);
        }
        UseProviders(pulse);
        if (pulse) {
            virtualdev::DeviceSpec camera = virtualdev::DefaultCamera();
            camera.name = kCamera.toStdString();
            virtualdev::SetCameras({camera});
        }
        producers_ = std::make_unique<Producers>(*server_, tone_, !pulse);
        QVERIFY2(pulse || producers_->plugCamera(), "the camera node did not appear");
        QVERIFY2(producers_->plugMicrophone(), "the microphone node did not appear");
        // The row records on the path it says (once the program's own providers list the nodes).
        QVERIFY2(QTest::qWaitFor(ProgramListsBoth, 15000), "the program does not list both devices");
        QString element;
        QVERIFY2(QTest::qWaitFor([&] { return !(element = MicrophoneElement(kMicrophone)).isEmpty(); }, 10000),
                 "the program does not list the microphone");
        QCOMPARE(element, pulse ? QStringLiteral("pulsesrc") : QStringLiteral("pipewiresrc"));
        CreateWindows();
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
    }
    void cleanup()
    {
        DestroyWindows();
        producers_.reset();
        virtualdev::SetCameras({});
        QCOMPARE(ModalTimeouts(), 0);
    }

    // A producer stops answering or goes away while recording, or does not answer from the start.
    void deviceFault_data()
    {
        QTest::addColumn<bool>("camera"); // else the microphone
        QTest::addColumn<QString>("fault");
        for (bool camera : {true, false}) {
            const char *dev = camera ? "camera" : "microphone";
            QTest::addRow("%s stalls", dev) << camera << "stall";
            QTest::addRow("%s vanishes", dev) << camera << "vanish";
            QTest::addRow("%s never answers", dev) << camera << "never";
        }
        // Refused while replacing a file: the file of that name stays as it was.
        QTest::addRow("microphone never answers, replacing a file") << false << "never-replacing";
        // The microphone through the server's PulseAudio side: its stream is the server's, which
        // waits for the microphone's node in its own way.
        for (const char *fault : {"stall", "vanish", "never", "never-replacing"}) {
            const char *what = std::strcmp(fault, "stall") == 0    ? "stalls"
                               : std::strcmp(fault, "vanish") == 0 ? "vanishes"
                               : std::strcmp(fault, "never") == 0  ? "never answers"
                                                                   : "never answers, replacing a file";
            QTest::addRow("microphone %s on the PulseAudio path", what) << false << fault;
        }
    }
    void deviceFault()
    {
        QFETCH(bool, camera);
        QFETCH(QString, fault);
        const QString device = camera ? kCamera : kMicrophone;
        const QString who = (camera ? QStringLiteral("カメラ「") : QStringLiteral("マイク「")) + device + QStringLiteral("」");
        const bool replacing = fault == QLatin1String("never-replacing");
        const bool never = replacing || fault == QLatin1String("never");
        if (never)
            producers_->pause(camera, true);
        const QString file = TempDir(QStringLiteral("pw-fault")) + QStringLiteral("/fault.wmv");
        const QByteArray old(105000, 'o');
        if (replacing) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
        }
        QString box;
        drive::StartOptions opt;
        opt.replaceExisting = replacing;
        opt.onErrorBox = [&](QWidget *w) { box = MessageText(w); };
        QElapsedTimer sinceDialogs;
        sinceDialogs.start();
        checks::LoopWatch loop;
        drive::Start(file, opt);
        if (never && !Recording()) {
            // Its stream never connects (PipeWire's own source waits for the producer to settle
            // the format, the PulseAudio server's stream for the source to answer): Start gives up
            // on it within a bound, with the window answering meanwhile, says which device did
            // not answer and leaves no file.
            QVERIFY2(QTest::qWaitFor([&] { return !box.isEmpty(); }, 10000), qPrintable(LogLines().join('\n')));
            qInfo("Start refused after %.2f s (dialogs included), the event loop's longest pause %lld ms: %s",
                  sinceDialogs.elapsed() / 1000.0, loop.longestMs(), qPrintable(box));
            QVERIFY2(loop.longestMs() < 1000, qPrintable(QString::number(loop.longestMs())));
            QVERIFY2(box.contains(QStringLiteral("「%1」").arg(device)) && box.contains(QStringLiteral("応答しない")),
                     qPrintable(box));
            QVERIFY(Idle());
            QVERIFY2(LogLines().isEmpty(), qPrintable(LogLines().join('\n')));
            if (replacing) {
                QFile f(file);
                QVERIFY2(f.open(QIODevice::ReadOnly) && f.readAll() == old, qPrintable(file));
            } else {
                QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
            }
            QVERIFY(producers_->replugAll());
            RecordsAgain();
            return;
        }
        // Else the stream connected and the device never sends anything: it is filled from the
        // start, like a device lost.
        drive::Boxes boxes;
        QVERIFY2(Recording() && box.isEmpty(), qPrintable(box + LogLines().join('\n')));
        // No error box came: its answer is not left to answer the next Start's dialogs.
        ForgetModals();
        QElapsedTimer sinceStart;
        sinceStart.start();
        double lostAtS = 0;
        if (!never) {
            // Both devices deliver for a while (the session manager links the streams first).
            QTest::qWait(2000);
            QVERIFY2(LogLines().size() == 1, qPrintable(LogLines().join('\n')));
            lostAtS = sinceStart.elapsed() / 1000.0;
            if (fault == QLatin1String("stall"))
                producers_->pause(camera, true);
            else
                QVERIFY(producers_->kill(camera));
        }

        // Said at once, naming the device, while the recording goes on.
        const auto said = [&](const QString &name) {
            const QStringList lines = LogLines();
            return std::any_of(lines.begin(), lines.end(), [&](const QString &l) {
                return l.startsWith(name) && l.contains(QStringLiteral("録画は続けています"));
            });
        };
        QVERIFY2(QTest::qWaitFor([&] { return said(who); }, 8000), qPrintable(LogLines().join('\n')));
        qInfo("said %.2f s after the fault", sinceStart.elapsed() / 1000.0 - lostAtS);
        QTest::qWait(1500);
        QVERIFY(Recording());
        // A stopped producer holds up the daemon's whole graph (every stream of its driver), so
        // the other device may be given up on too: then it was not kept, and it is said as well.
        const QString otherWho = (camera ? QStringLiteral("マイク「") + kMicrophone : QStringLiteral("カメラ「") + kCamera)
                                 + QStringLiteral("」");
        const bool otherLost = said(otherWho);
        if (otherLost)
            qInfo("the other device stalled with it: %s", qPrintable(LogLines().join(QStringLiteral(" / "))));

        const qint64 stopMs = checks::ClickStop();
        const double recordedS = sinceStart.elapsed() / 1000.0, atMostS = sinceDialogs.elapsed() / 1000.0;
        QVERIFY(Idle());
        qInfo("recorded %.2f s, Stop took %lld ms", recordedS, stopMs);
        QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join('\n')));
        const QStringList lines = LogLines();
        // 録画開始, the notices, 停止処理中, the pictures lost before the fault if any, each lost
        // device again with the moment of its loss, 録画停止.
        const int stopping = int(lines.indexOf(QStringLiteral("停止処理中")));
        const int notices = otherLost ? 2 : 1;
        QVERIFY2(lines.first() == QStringLiteral("録画開始") && stopping == 1 + notices
                     && std::any_of(lines.begin() + stopping, lines.end(), [&](const QString &l) { return l.startsWith(who); })
                     && lines.size() - stopping - 2 - notices <= 1 && lines.last() == QStringLiteral("録画停止"),
                 qPrintable(lines.join('\n')));

        // Finished as on a normal Stop, both streams to the end.
        MediaFileInfo info;
        const QString finished = FinishedAsOnStop(file, &info);
        QVERIFY2(finished.isEmpty(), qPrintable(finished));
        QVERIFY2(info.durationS > recordedS - 0.8 && info.durationS < atMostS + 0.3,
                 qPrintable(QStringLiteral("duration %1 s, recorded %2 to %3 s").arg(info.durationS).arg(recordedS).arg(atMostS)));
        const QString asf = AsfCheckFaults(file);
        QVERIFY2(asf.isEmpty(), qPrintable(asf));
        const DecodeResult dec = DecodeAll(file);
        QVERIFY2(dec.ok, qPrintable(dec.error));
        QVERIFY2(dec.lastVideoPtsS > info.durationS - 0.6, qPrintable(QString::number(dec.lastVideoPtsS)));
        if (HaveFfmpeg()) {
            double video = 0, audio = 0;
            const QString streams = BothStreamsToTheEnd(file, recordedS, &video, &audio);
            QVERIFY2(streams.isEmpty(), qPrintable(streams));
            // The other device's stream is kept to Stop: the tone after a lost camera, moving
            // pictures (moving bars) after a lost microphone.
            const double start = info.durationS - recordedS + lostAtS;
            if (otherLost) {
            } else if (camera) {
                const double after = MaxVolumeDb(file, start + 0.5, audio - 0.2);
                QVERIFY2(after > -30, qPrintable(QString::number(after)));
            } else {
                const double luma = BrightestLuma(file, start + 0.5, video - 0.1);
                QVERIFY2(luma > 20, qPrintable(QString::number(luma)));
                QVERIFY2(dec.videoFrames > int(info.durationS * 20),
                         qPrintable(QStringLiteral("%1 frames in %2 s").arg(dec.videoFrames).arg(info.durationS)));
            }
        }

        // The devices back: the next Start records.
        QVERIFY(producers_->replugAll());
        F_Main->Memo1->clear();
        RecordsAgain();
    }

};

TESSALINE_TEST_MAIN(TestPipeWireFaults)
#include "tst_pipewire_faults.moc"
