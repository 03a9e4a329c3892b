// SPDX-License-Identifier: GPL-2.0-or-later
// The virtual camera and microphone: what the device monitor lists, hot-plugging, every offered
// format delivering real data through a caps filter, and the faults the reliability tests inject.

#include "media/virtual/VirtualDevices.h"

#include <QCoreApplication>
#include <QTest>

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Unref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
struct CapsUnref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct SampleUnref {
    void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct MessageUnref {
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
template <typename T> using Ptr = std::unique_ptr<T, Unref>;
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
using Sample = std::unique_ptr<GstSample, SampleUnref>;
using Message = std::unique_ptr<GstMessage, MessageUnref>;

const std::string kCamera = "Tessaline Virtual Camera";
const std::string kMicrophone = "Tessaline Virtual Microphone";

// A device monitor with the two classes the application watches; stopped again on destruction.
class Monitor {
public:
    explicit Monitor(bool start) : m_monitor(gst_device_monitor_new())
    {
        gst_device_monitor_add_filter(m_monitor.get(), "Video/Source", nullptr);
        gst_device_monitor_add_filter(m_monitor.get(), "Audio/Source", nullptr);
        if (start)
            m_started = gst_device_monitor_start(m_monitor.get());
    }
    ~Monitor()
    {
        if (m_started)
            gst_device_monitor_stop(m_monitor.get());
    }
    bool started() const { return m_started; }
    GstDeviceMonitor* get() const { return m_monitor.get(); }

    std::vector<Ptr<GstDevice>> devices(const char* klass) const
    {
        std::vector<Ptr<GstDevice>> out;
        GList* list = gst_device_monitor_get_devices(m_monitor.get());
        for (GList* l = list; l; l = l->next) {
            auto* d = GST_DEVICE(l->data);
            if (gst_device_has_classes(d, klass))
                out.emplace_back(GST_DEVICE(gst_object_ref(d)));
        }
        g_list_free_full(list, gst_object_unref);
        return out;
    }
    Ptr<GstDevice> device(const char* klass, const std::string& name) const
    {
        for (auto& d : devices(klass)) {
            if (DisplayName(d.get()) == name)
                return std::move(d);
        }
        return nullptr;
    }
    static std::string DisplayName(GstDevice* d)
    {
        gchar* n = gst_device_get_display_name(d);
        std::string s = n ? n : "";
        g_free(n);
        return s;
    }

private:
    Ptr<GstDeviceMonitor> m_monitor;
    bool m_started = false;
};

std::vector<std::string> DisplayNames(const std::vector<Ptr<GstDevice>>& devices)
{
    std::vector<std::string> names;
    for (auto& d : devices)
        names.push_back(Monitor::DisplayName(d.get()));
    return names;
}

QString Text(gchar* owned)
{
    QString s = QString::fromUtf8(owned);
    g_free(owned);
    return s;
}

// Structure by structure, in order, against the DeviceSpec's caps text.
void CompareCaps(GstCaps* caps, const std::vector<std::string>& expected)
{
    QVERIFY(caps);
    QCOMPARE(gst_caps_get_size(caps), static_cast<guint>(expected.size()));
    for (guint i = 0; i < expected.size(); ++i) {
        Caps want(gst_caps_from_string(expected[i].c_str()));
        GstStructure* got = gst_caps_get_structure(caps, i);
        QVERIFY2(gst_structure_is_equal(got, gst_caps_get_structure(want.get(), 0)),
                 qPrintable(QString("structure %1: %2").arg(i).arg(Text(gst_structure_to_string(got)))));
    }
}

Message WaitMessage(GstBus* bus, int types, int ms)
{
    return Message(gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(ms) * GST_MSECOND,
                                              static_cast<GstMessageType>(types)));
}

// device source ! capsfilter ! [decoder] ! appsink, created in code as the application does.
class Capture {
public:
    Capture(GstDevice* device, const std::string& format, const char* decoder = nullptr)
        : m_pipeline(GST_PIPELINE(gst_object_ref_sink(gst_pipeline_new(nullptr))))
    {
        m_source = gst_device_create_element(device, nullptr);
        m_filter = gst_element_factory_make("capsfilter", nullptr);
        m_sink = gst_element_factory_make("appsink", nullptr);
        // A few frames kept and none dropped: the test reads consecutive pictures.
        g_object_set(m_sink, "max-buffers", 8u, "drop", FALSE, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(m_pipeline.get()), m_source, m_filter, m_sink, nullptr);
        m_linked = gst_element_link(m_source, m_filter);
        if (decoder) {
            GstElement* dec = gst_element_factory_make(decoder, nullptr);
            GstElement* conv = gst_element_factory_make("videoconvert", nullptr);
            gst_bin_add_many(GST_BIN(m_pipeline.get()), dec, conv, nullptr);
            m_linked = m_linked && gst_element_link_many(m_filter, dec, conv, m_sink, nullptr);
        } else {
            m_linked = m_linked && gst_element_link(m_filter, m_sink);
        }
        // Set after linking, so that a format the device does not offer reaches the source's own
        // negotiation instead of being refused when linking.
        Caps caps(gst_caps_from_string(format.c_str()));
        g_object_set(m_filter, "caps", caps.get(), nullptr);
    }
    ~Capture() { gst_element_set_state(GST_ELEMENT(m_pipeline.get()), GST_STATE_NULL); }

    bool linked() const { return m_linked; }
    GstStateChangeReturn play() { return gst_element_set_state(GST_ELEMENT(m_pipeline.get()), GST_STATE_PLAYING); }
    void stop() { gst_element_set_state(GST_ELEMENT(m_pipeline.get()), GST_STATE_NULL); }
    // A live source, as a real capture device is (answered once it streams).
    // Asked through the pad, as the sinks do when the pipeline computes its latency, and of the
    // element itself.
    bool live()
    {
        Ptr<GstPad> pad(gst_element_get_static_pad(m_source, "src"));
        gboolean padLive = FALSE, elementLive = FALSE;
        GstQuery* q = gst_query_new_latency();
        if (gst_pad_query(pad.get(), q))
            gst_query_parse_latency(q, &padLive, nullptr, nullptr);
        gst_query_unref(q);
        q = gst_query_new_latency();
        if (gst_element_query(m_source, q))
            gst_query_parse_latency(q, &elementLive, nullptr, nullptr);
        gst_query_unref(q);
        return padLive && elementLive;
    }
    Sample pull(int ms = 3000)
    {
        return Sample(gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), static_cast<GstClockTime>(ms) * GST_MSECOND));
    }
    GstBus* bus() { return m_bus.get(); }
    GstElement* source() const { return m_source; }
    GstElement* filter() const { return m_filter; }

private:
    Ptr<GstPipeline> m_pipeline;
    Ptr<GstBus> m_bus{gst_pipeline_get_bus(m_pipeline.get())};
    GstElement* m_source = nullptr;
    GstElement* m_filter = nullptr;
    GstElement* m_sink = nullptr;
    bool m_linked = false;
};

QByteArray Bytes(GstSample* s)
{
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ))
        return {};
    QByteArray out(reinterpret_cast<const char*>(map.data), static_cast<int>(map.size));
    gst_buffer_unmap(b, &map);
    return out;
}

std::string ErrorText(GstMessage* m)
{
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    std::string text = err ? err->message : "";
    g_clear_error(&err);
    return text;
}

// Share of the top half's pixels whose luma changed clearly between two pictures of the same
// format. The top half holds the scrolling bars; coding noise stays well below the threshold.
double MovedShare(GstSample* a, GstSample* b)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(a)))
        return -1;
    GstVideoFrame fa, fb;
    if (!gst_video_frame_map(&fa, &info, gst_sample_get_buffer(a), GST_MAP_READ))
        return -1;
    if (!gst_video_frame_map(&fb, &info, gst_sample_get_buffer(b), GST_MAP_READ)) {
        gst_video_frame_unmap(&fa);
        return -1;
    }
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info) / 2;
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&fa, 0), pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&fa, 0);
    const auto* pa = static_cast<const guint8*>(GST_VIDEO_FRAME_COMP_DATA(&fa, 0));
    const auto* pb = static_cast<const guint8*>(GST_VIDEO_FRAME_COMP_DATA(&fb, 0));
    long moved = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int d = int(pa[y * stride + x * pstride]) - int(pb[y * stride + x * pstride]);
            moved += (d > 24 || d < -24);
        }
    }
    gst_video_frame_unmap(&fb);
    gst_video_frame_unmap(&fa);
    return double(moved) / (double(w) * h);
}

bool HaveH264Encoder()
{
    for (const char* f : {"x264enc", "openh264enc"}) {
        if (GstElementFactory* factory = gst_element_factory_find(f)) {
            gst_object_unref(factory);
            return true;
        }
    }
    return false;
}

} // namespace

class TestVirtualDevices : public QObject {
    Q_OBJECT

private slots:
    void init() { virtualdev::ResetDefaults(); }
    void cleanup() { virtualdev::ResetDefaults(); }

    void monitorListsOnlyVirtualDevices_data()
    {
        QTest::addColumn<bool>("start");
        QTest::newRow("probed") << false;
        QTest::newRow("started") << true;
    }
    void monitorListsOnlyVirtualDevices()
    {
        QFETCH(bool, start);
        Monitor monitor(start);
        QCOMPARE(monitor.started(), start);

        gchar** providers = gst_device_monitor_get_providers(monitor.get());
        QVERIFY(providers);
        // Ours only: the monitoring provider and the probing one (which lists nothing by default).
        QCOMPARE(g_strv_length(providers), 2u);
        QCOMPARE(QString(providers[0]), QString("tessalinevirtualdeviceprovider"));
        QCOMPARE(QString(providers[1]), QString("tessalinevirtualprobeprovider"));
        g_strfreev(providers);

        const auto cams = monitor.devices("Video/Source");
        const auto mics = monitor.devices("Audio/Source");
        QCOMPARE(DisplayNames(cams), std::vector<std::string>{kCamera});
        QCOMPARE(DisplayNames(mics), std::vector<std::string>{kMicrophone});

        const struct {
            GstDevice* device;
            const char* klass;
            virtualdev::DeviceSpec spec;
        } expected[] = {{cams[0].get(), "Video/Source", virtualdev::DefaultCamera()},
                        {mics[0].get(), "Audio/Source", virtualdev::DefaultMicrophone()}};
        for (const auto& e : expected) {
            gchar* klass = gst_device_get_device_class(e.device);
            QCOMPARE(QString(klass), QString(e.klass));
            g_free(klass);
            GstStructure* props = gst_device_get_properties(e.device);
            QVERIFY(props);
            QCOMPARE(QString(gst_structure_get_string(props, "device.api")), QString("tessaline-virtual"));
            gst_structure_free(props);

            Caps caps(gst_device_get_caps(e.device));
            CompareCaps(caps.get(), e.spec.caps);
            // The element's pad offers the same list in the same order before anything is negotiated.
            Ptr<GstElement> element(GST_ELEMENT(gst_object_ref_sink(gst_device_create_element(e.device, nullptr))));
            QVERIFY(element);
            Ptr<GstPad> pad(gst_element_get_static_pad(element.get(), "src"));
            QVERIFY(pad);
            Caps padCaps(gst_pad_query_caps(pad.get(), nullptr));
            CompareCaps(padCaps.get(), e.spec.caps);
        }
    }

    void configuredSetIsListed_data()
    {
        QTest::addColumn<bool>("start");
        QTest::newRow("probed") << false;
        QTest::newRow("started") << true;
    }
    void configuredSetIsListed()
    {
        QFETCH(bool, start);
        // Two structures where one covers the other: both must stay, in this order.
        const virtualdev::DeviceSpec a{"Cam A",
                                       {"video/x-raw,format=I420,width=160,height=120,framerate=[ 5/1, 30/1 ]",
                                        "video/x-raw,format=I420,width=160,height=120,framerate=15/1",
                                        "image/jpeg,width=160,height=120,framerate=15/1"}};
        const virtualdev::DeviceSpec b{"Cam B", {"video/x-raw,format=NV12,width=320,height=240,framerate=30/1"}};
        virtualdev::SetCameras({a, b});
        virtualdev::SetMicrophones({});
        Monitor monitor(start);
        QVERIFY(monitor.devices("Audio/Source").empty());
        const auto cams = monitor.devices("Video/Source");
        QCOMPARE(cams.size(), size_t(2));
        for (const auto& spec : {a, b}) {
            auto d = monitor.device("Video/Source", spec.name);
            QVERIFY2(d, spec.name.c_str());
            Caps caps(gst_device_get_caps(d.get()));
            CompareCaps(caps.get(), spec.caps);
        }

        virtualdev::SetCameras({});
        QVERIFY(monitor.devices("Video/Source").empty());
        QCOMPARE(Monitor(false).devices("Video/Source").size(), size_t(0));
    }

    void hotplugIsAnnounced()
    {
        Monitor monitor(true);
        QVERIFY(monitor.started());
        Ptr<GstBus> bus(gst_device_monitor_get_bus(monitor.get()));
        // The devices there at start are announced too; take them off the bus first.
        while (Message m{gst_bus_pop(bus.get())}) {
        }

        virtualdev::DeviceSpec second{"USB Camera 2", {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"}};
        virtualdev::SetCameras({virtualdev::DefaultCamera(), second});
        Message added = WaitMessage(bus.get(), GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED, 2000);
        QVERIFY(added);
        QCOMPARE(GST_MESSAGE_TYPE(added.get()), GST_MESSAGE_DEVICE_ADDED);
        GstDevice* d = nullptr;
        gst_message_parse_device_added(added.get(), &d);
        QCOMPARE(Monitor::DisplayName(d), second.name);
        gst_object_unref(d);
        // The camera that stayed is neither removed nor added again.
        QVERIFY(!WaitMessage(bus.get(), GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED, 100));
        QCOMPARE(monitor.devices("Video/Source").size(), size_t(2));
        QVERIFY(monitor.device("Video/Source", second.name));

        virtualdev::SetCameras({second});
        Message removed = WaitMessage(bus.get(), GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED, 2000);
        QVERIFY(removed);
        QCOMPARE(GST_MESSAGE_TYPE(removed.get()), GST_MESSAGE_DEVICE_REMOVED);
        gst_message_parse_device_removed(removed.get(), &d);
        QCOMPARE(Monitor::DisplayName(d), kCamera);
        gst_object_unref(d);
        QCOMPARE(DisplayNames(monitor.devices("Video/Source")), std::vector<std::string>{second.name});
        // The microphone was never touched.
        QCOMPARE(DisplayNames(monitor.devices("Audio/Source")), std::vector<std::string>{kMicrophone});
    }

    void cameraFormatDelivers_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("decoder");
        QTest::addColumn<QString>("media");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("YUY2 640x480") << "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1" << ""
                                      << "video/x-raw" << 640 << 480;
        QTest::newRow("YUY2 320x240") << "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1" << ""
                                      << "video/x-raw" << 320 << 240;
        QTest::newRow("MJPEG 1280x720") << "image/jpeg,width=1280,height=720,framerate=30/1" << "jpegdec"
                                        << "image/jpeg" << 1280 << 720;
        QTest::newRow("MJPEG 1920x1080") << "image/jpeg,width=1920,height=1080,framerate=30/1" << "jpegdec"
                                         << "image/jpeg" << 1920 << 1080;
        QTest::newRow("H.264 1280x720")
            << "video/x-h264,stream-format=byte-stream,alignment=au,width=1280,height=720,framerate=30/1"
            << "avdec_h264" << "video/x-h264" << 1280 << 720;
    }
    void cameraFormatDelivers()
    {
        QFETCH(QString, format);
        QFETCH(QString, decoder);
        QFETCH(QString, media);
        QFETCH(int, width);
        QFETCH(int, height);
        if (media == "video/x-h264" && !HaveH264Encoder())
            QSKIP("no H.264 encoder installed (x264enc or openh264enc)");
        if (!decoder.isEmpty()) {
            if (GstElementFactory* f = gst_element_factory_find(decoder.toUtf8().constData()))
                gst_object_unref(f);
            else
                QSKIP(qPrintable(decoder + " is not installed"));
        }

        Monitor monitor(false);
        auto device = monitor.device("Video/Source", kCamera);
        QVERIFY(device);
        Capture cap(device.get(), format.toStdString(),
                    decoder.isEmpty() ? nullptr : decoder.toUtf8().constData());
        QVERIFY(cap.linked());
        QVERIFY(cap.play() != GST_STATE_CHANGE_FAILURE);

        std::vector<Sample> frames;
        for (int i = 0; i < 3; ++i) {
            Sample s = cap.pull();
            QVERIFY2(s, qPrintable(QString("frame %1 of %2").arg(i).arg(format)));
            frames.push_back(std::move(s));
        }
        QVERIFY(!WaitMessage(cap.bus(), GST_MESSAGE_ERROR, 0));

        // What left the source is the chosen format itself, not something converted after it.
        Ptr<GstPad> out(gst_element_get_static_pad(cap.filter(), "src"));
        Caps negotiated(gst_pad_get_current_caps(out.get()));
        QVERIFY(negotiated);
        Caps wanted(gst_caps_from_string(format.toUtf8().constData()));
        QVERIFY2(gst_caps_is_subset(negotiated.get(), wanted.get()), qPrintable(Text(gst_caps_to_string(negotiated.get()))));
        QCOMPARE(QString(gst_structure_get_name(gst_caps_get_structure(negotiated.get(), 0))), media);

        // Real pictures of the right size, in the order and at the pace of a 30 fps camera.
        GstVideoInfo info;
        QVERIFY(gst_video_info_from_caps(&info, gst_sample_get_caps(frames[0].get())));
        QCOMPARE(int(GST_VIDEO_INFO_WIDTH(&info)), width);
        QCOMPARE(int(GST_VIDEO_INFO_HEIGHT(&info)), height);
        QVERIFY(gst_buffer_get_size(gst_sample_get_buffer(frames[0].get())) >= GST_VIDEO_INFO_SIZE(&info));
        for (size_t i = 1; i < frames.size(); ++i) {
            const GstClockTime a = GST_BUFFER_PTS(gst_sample_get_buffer(frames[i - 1].get()));
            const GstClockTime b = GST_BUFFER_PTS(gst_sample_get_buffer(frames[i].get()));
            QVERIFY(GST_CLOCK_TIME_IS_VALID(a) && GST_CLOCK_TIME_IS_VALID(b));
            QVERIFY2(b > a && b - a < 3 * GST_SECOND / 30,
                     qPrintable(QString("pts %1 -> %2").arg(a).arg(b)));
        }
        QVERIFY(cap.live());
        // The picture moves.
        const double moved = MovedShare(frames[0].get(), frames[2].get());
        QVERIFY2(moved > 0.01, qPrintable(QString("%1 of the picture moved").arg(moved)));
    }

    void microphoneDelivers_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("S16LE 48000 stereo") << "S16LE" << 48000 << 2;
        QTest::newRow("S16LE 16000 mono") << "S16LE" << 16000 << 1;
        QTest::newRow("U8 8000 mono") << "U8" << 8000 << 1;
    }
    void microphoneDelivers()
    {
        QFETCH(QString, format);
        QFETCH(int, rate);
        QFETCH(int, channels);
        Monitor monitor(false);
        auto device = monitor.device("Audio/Source", kMicrophone);
        QVERIFY(device);
        const std::string caps = QString("audio/x-raw,format=%1,layout=interleaved,rate=%2,channels=%3")
                                     .arg(format)
                                     .arg(rate)
                                     .arg(channels)
                                     .toStdString();
        Capture cap(device.get(), caps);
        QVERIFY(cap.linked());
        QVERIFY(cap.play() != GST_STATE_CHANGE_FAILURE);
        Sample s = cap.pull();
        QVERIFY(s);
        Sample next = cap.pull();
        QVERIFY(next);
        QVERIFY(cap.live());

        GstAudioInfo info;
        QVERIFY(gst_audio_info_from_caps(&info, gst_sample_get_caps(s.get())));
        QCOMPARE(QString(GST_AUDIO_INFO_NAME(&info)), format);
        QCOMPARE(GST_AUDIO_INFO_RATE(&info), rate);
        QCOMPARE(GST_AUDIO_INFO_CHANNELS(&info), channels);
        const QByteArray data = Bytes(s.get());
        QVERIFY(data.size() > 0);
        QCOMPARE(data.size() % GST_AUDIO_INFO_BPF(&info), 0);
        // A tone, not silence: samples away from the format's zero level.
        const char silence = format == "U8" ? char(0x80) : char(0);
        int loud = 0;
        for (char c : data)
            loud += (c != silence);
        QVERIFY2(loud > data.size() / 4, qPrintable(QString("%1 of %2 bytes non-silent").arg(loud).arg(data.size())));
        // Timestamps follow on from each other (a live source in running time).
        GstBuffer* b0 = gst_sample_get_buffer(s.get());
        GstBuffer* b1 = gst_sample_get_buffer(next.get());
        QVERIFY(GST_BUFFER_PTS_IS_VALID(b0) && GST_BUFFER_DURATION_IS_VALID(b0));
        const GstClockTimeDiff gap = GstClockTimeDiff(GST_BUFFER_PTS(b1)) -
                                     GstClockTimeDiff(GST_BUFFER_PTS(b0) + GST_BUFFER_DURATION(b0));
        QVERIFY2(gap > -GstClockTimeDiff(GST_MSECOND) && gap < GstClockTimeDiff(GST_MSECOND),
                 qPrintable(QString("gap %1 ns").arg(gap)));
    }

    void unofferedFormatFails()
    {
        Monitor monitor(false);
        auto device = monitor.device("Video/Source", kCamera);
        QVERIFY(device);
        Capture cap(device.get(), "video/x-raw,format=YUY2,width=800,height=600,framerate=30/1");
        QVERIFY(cap.linked());
        QCOMPARE(cap.play(), GST_STATE_CHANGE_FAILURE);
        Message err = WaitMessage(cap.bus(), GST_MESSAGE_ERROR, 1000);
        QVERIFY(err);
        QCOMPARE(GST_MESSAGE_SRC(err.get()), GST_OBJECT(cap.source()));
    }

    void failOnOpenFailsStateChange()
    {
        virtualdev::DeviceSpec busy = virtualdev::DefaultCamera();
        busy.name = "Busy Camera";
        busy.failOnOpen = true;
        virtualdev::SetCameras({busy, virtualdev::DefaultCamera()});
        Monitor monitor(false);
        auto device = monitor.device("Video/Source", busy.name);
        QVERIFY(device);
        Capture cap(device.get(), busy.caps[0]);
        QVERIFY(cap.linked());
        QCOMPARE(cap.play(), GST_STATE_CHANGE_FAILURE);
        Message err = WaitMessage(cap.bus(), GST_MESSAGE_ERROR, 1000);
        QVERIFY(err);
        QCOMPARE(GST_MESSAGE_SRC(err.get()), GST_OBJECT(cap.source()));
        QVERIFY2(ErrorText(err.get()).find(busy.name) != std::string::npos, ErrorText(err.get()).c_str());
        QCOMPARE(virtualdev::RunningSources(busy.name), 0);

        // The other camera in the same set opens normally.
        auto fine = monitor.device("Video/Source", kCamera);
        QVERIFY(fine);
        Capture ok(fine.get(), busy.caps[0]);
        QVERIFY(ok.play() != GST_STATE_CHANGE_FAILURE);
        QVERIFY(ok.pull());
    }

    void streamingFaults_data()
    {
        QTest::addColumn<bool>("fail");
        QTest::addColumn<bool>("camera");
        QTest::newRow("camera fails") << true << true;
        QTest::newRow("camera unplugged") << false << true;
        QTest::newRow("microphone fails") << true << false;
        QTest::newRow("microphone unplugged") << false << false;
    }
    void streamingFaults()
    {
        QFETCH(bool, fail);
        QFETCH(bool, camera);
        const virtualdev::DeviceSpec spec = camera ? virtualdev::DefaultCamera() : virtualdev::DefaultMicrophone();
        Monitor monitor(false);
        auto device = monitor.device(camera ? "Video/Source" : "Audio/Source", spec.name);
        QVERIFY(device);
        Capture cap(device.get(), spec.caps[0]);
        QVERIFY(cap.play() != GST_STATE_CHANGE_FAILURE);
        QVERIFY(cap.pull());
        QCOMPARE(virtualdev::RunningSources(spec.name), 1);

        // A fault on another device's name leaves this one streaming.
        virtualdev::FailStreaming("Some Other Device");
        virtualdev::StopStreaming("Some Other Device");
        QVERIFY(!WaitMessage(cap.bus(), GST_MESSAGE_ERROR, 100));
        QVERIFY(cap.pull());

        if (fail)
            virtualdev::FailStreaming(spec.name);
        else
            virtualdev::StopStreaming(spec.name);

        Message msg = WaitMessage(cap.bus(), GST_MESSAGE_ERROR | GST_MESSAGE_EOS, fail ? 2000 : 300);
        if (fail) {
            QVERIFY(msg);
            QCOMPARE(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_ERROR);
            QCOMPARE(GST_MESSAGE_SRC(msg.get()), GST_OBJECT(cap.source()));
        } else {
            // Unplugged: silence on the bus, no end-of-stream.
            QVERIFY(!msg);
        }
        // No more data after what was already on its way (the sink keeps at most 8 buffers).
        int late = 0;
        while (cap.pull(300))
            QVERIFY2(++late <= 10, "the source kept delivering after the fault");
        QVERIFY(!cap.pull(300));
    }

    void faultsEndWithTheStream()
    {
        const virtualdev::DeviceSpec spec = virtualdev::DefaultCamera();
        Monitor monitor(false);
        auto device = monitor.device("Video/Source", spec.name);
        QVERIFY(device);
        Capture cap(device.get(), spec.caps[1]);
        QVERIFY(cap.play() != GST_STATE_CHANGE_FAILURE);
        QVERIFY(cap.pull());
        virtualdev::StopStreaming(spec.name);
        cap.stop();
        QCOMPARE(virtualdev::RunningSources(spec.name), 0);
        // Played again, the same source streams: the fault belonged to the run that was stopped.
        QVERIFY(cap.play() != GST_STATE_CHANGE_FAILURE);
        QVERIFY(cap.pull());
        QVERIFY(cap.pull());
        QCOMPARE(virtualdev::RunningSources(spec.name), 1);
    }
};

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    virtualdev::Register();
    virtualdev::HideOtherProviders();
    QCoreApplication app(argc, argv);
    TestVirtualDevices tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_virtualdevices.moc"
