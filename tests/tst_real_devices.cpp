// SPDX-License-Identifier: GPL-2.0-or-later
// Devices as real ones report themselves, replayed through the virtual provider: how they list, the
// rate their recordings have, and that the device picked is the one recorded. Files are read back
// with ffprobe and ffmpeg.

#include "media_rig.h"
#include "windows/ErrorTexts.h"

#include "Discover.h"

#include "media/detail/AsfWriterBin.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"
#include "records/ProfileManager.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <random>

using mediatest::ApplyFormat;
using mediatest::Rig;
using virtualdev::DeviceSpec;

Q_DECLARE_METATYPE(std::vector<virtualdev::DeviceSpec>)

namespace {

// ---- fixtures: caps as the devices report them ------------------------------------------------

// Logitech HD Pro Webcam C920 through v4l2src, from the gst-device-monitor-1.0 output quoted in
// github.com/opencv/opencv/issues/19458 and github.com/Igalia/meta-webkit/issues/194 (its raw HD
// sizes only reach 10, 7.5 or 5 fps over USB 2; MJPEG gives 30).
DeviceSpec C920(const std::string &path = "/dev/video0")
{
    const std::string yuy2 = "video/x-raw, format=(string)YUY2, pixel-aspect-ratio=(fraction)1/1, ";
    return {"HD Pro Webcam C920",
            {yuy2 + "width=(int)2304, height=(int)1536, framerate=(fraction)2/1",
             yuy2 + "width=(int)1920, height=(int)1080, framerate=(fraction)5/1",
             yuy2 + "width=(int)1600, height=(int)896, framerate=(fraction){ 15/2, 5/1 }",
             yuy2 + "width=(int)1280, height=(int)720, framerate=(fraction){ 10/1, 15/2, 5/1 }",
             yuy2 + "width=(int)960, height=(int)720, framerate=(fraction){ 15/1, 10/1, 15/2, 5/1 }",
             yuy2 + "width=(int)800, height=(int)600, framerate=(fraction){ 24/1, 20/1, 15/1, 10/1, 15/2, 5/1 }",
             yuy2 + "width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 24/1, 20/1, 15/1, 10/1, 15/2, 5/1 }",
             yuy2 + "width=(int)320, height=(int)240, framerate=(fraction){ 30/1, 24/1, 20/1, 15/1, 10/1, 15/2, 5/1 }",
             "image/jpeg, width=(int)1920, height=(int)1080, pixel-aspect-ratio=(fraction)1/1, "
             "framerate=(fraction){ 30/1, 24/1, 20/1, 15/1, 10/1, 15/2, 5/1 }",
             "image/jpeg, width=(int)1280, height=(int)720, pixel-aspect-ratio=(fraction)1/1, "
             "framerate=(fraction){ 30/1, 24/1, 20/1, 15/1, 10/1, 15/2, 5/1 }"},
            false,
            {{"device.path", path}, {"device.api", "v4l2"}, {"v4l2.device.driver", "uvcvideo"},
             {"api.v4l2.cap.bus_info", "usb-0000:00:14.0-1"}}};
}

// A generic UVC camera (the "VOLERS HD CAMERA" of github.com/dusty-nv/jetson-inference/issues/864):
// fixed rates, one structure per size.
DeviceSpec GenericUvc()
{
    const std::string yuy2 = "video/x-raw, format=(string)YUY2, pixel-aspect-ratio=(fraction)1/1, framerate=(fraction)30/1, ";
    return {"VOLERS HD CAMERA",
            {yuy2 + "width=(int)1920, height=(int)1080", yuy2 + "width=(int)1280, height=(int)720",
             yuy2 + "width=(int)640, height=(int)480", yuy2 + "width=(int)320, height=(int)240"},
            false,
            {{"device.path", "/dev/video0"}, {"v4l2.device.bus_info", "usb-3530000.xhci-1"}}};
}

// An Intel AVStream camera on Windows (github.com/awslabs/amazon-kinesis-video-streams-producer-sdk-cpp
// issues/308): NV12 in rate ranges, beside IANV, a format the framework does not know.
DeviceSpec Avstream()
{
    return {"Intel(R) AVStream Camera 2500",
            {"video/x-raw, format=(string)NV12, width=(int)1920, height=(int)1080, framerate=(fraction)[ 15/1, 30/1 ], pixel-aspect-ratio=(fraction)1/1",
             "video/x-raw, format=(string)IANV, width=(int)1920, height=(int)1080, framerate=(fraction)[ 15/1, 30/1 ], pixel-aspect-ratio=(fraction)1/1",
             "video/x-raw, format=(string)NV12, width=(int)640, height=(int)360, framerate=(fraction)[ 15/1, 30/1 ], pixel-aspect-ratio=(fraction)1/1",
             "video/x-raw, format=(string)IANV, width=(int)640, height=(int)360, framerate=(fraction)[ 15/1, 30/1 ], pixel-aspect-ratio=(fraction)1/1"},
            false,
            {{"device.guid", "{A4430BAF-0000-4975-93FF-9283B0AA77C2}"}, {"device.path", "\\\\?\\usb#vid_8086&pid_0b07"}}};
}

// A USB 3 HDMI capture card: 60 fps raw, NV12 only at the top size, as such cards list under v4l2.
DeviceSpec CaptureCard()
{
    return {"USB3 Video Capture",
            {"video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction){ 60/1, 30/1 }",
             "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction){ 60/1, 30/1 }"},
            false,
            {{"device.path", "/dev/video4"}, {"device.bus_path", "pci-0000:00:14.0-usb-0:2:1.0"}}};
}

// Sound server sources: the Steinberg UR44 of github.com/alsa-project/alsa-ucm-conf/issues/163
// (s24le, 48 kHz) and PipeWire's float nodes (F32LE, what its own sources hand out); their
// properties as pactl lists them (github.com/ShayBox/Mon2Cam/issues/77).
DeviceSpec Ur44()
{
    return {"Steinberg UR44 Direct",
            {"audio/x-raw, format=(string)S24LE, layout=(string)interleaved, rate=(int)48000, channels=(int)2"},
            false,
            {{"node.name", "alsa_input.usb-Yamaha_Corporation_Steinberg_UR44-00.Direct__hw_UR44__source"},
             {"api.alsa.path", "hw:UR44"}, {"device.bus_path", "pci-0000:00:14.0-usb-0:3:1.0"}}};
}

DeviceSpec FloatMicrophone()
{
    return {"Usb Audio Device Mono",
            {"audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)[ 1, 384000 ], channels=(int)1"},
            false,
            {{"udev.id", "usb-Generalplus_Usb_Audio_Device_13662631792-00"},
             {"sysfs.path", "/devices/pci0000:00/0000:00:01.3/0000:02:00.0/usb1/1-1/1-1:1.0/sound/card1"},
             {"device.serial", "Generalplus_Usb_Audio_Device_13662631792"}}};
}

// An industrial or HDMI-bridge camera that offers only RGBA (constructed: no public listing quoted).
DeviceSpec RgbaCamera()
{
    return {"RGBA Camera",
            {"video/x-raw, format=(string)RGBA, width=(int)640, height=(int)480, framerate=(fraction)30/1"},
            false,
            {{"device.path", "/dev/video6"}}};
}

// An analogue capture card with stepwise sizes that hold none of the common ones, through v4l2 (the
// "AVC8000 PC-DVR" of github.com/dusty-nv/jetson-utils/issues/201).
DeviceSpec Avc8000()
{
    return {"AVC8000 PC-DVR",
            {"video/x-raw, format=(string)YUY2, width=(int)[ 360, 720, 360 ], height=(int)[ 288, 576, 288 ], "
             "framerate=(fraction){ 2/1, 4/1, 6/1, 8/1, 10/1, 12/1, 14/1, 16/1, 18/1, 20/1, 22/1, 24/1, 25/1 }"},
            false,
            {{"device.path", "/dev/video0"}, {"v4l2.device.driver", "avc8000"}, {"v4l2.device.bus_info", "PCIe:0004:04:00.0"}}};
}

// Cameras that offer a range of rates. The Raspberry Pi camera through bcm2835-v4l2 reports
// stepwise sizes and continuous frame intervals of 1 to 90 fps for every size
// (github.com/raspberrypi/linux issues 2573 and 5348); a camera fed into PipeWire by an application
// offers any rate at all, [ 0/1, 2147483647/1 ].
DeviceSpec RaspberryPiCamera()
{
    return {"mmal service 16.1",
            {"video/x-raw, format=(string)I420, width=(int)[ 32, 2592, 2 ], height=(int)[ 32, 1944, 2 ], framerate=(fraction)[ 1/1, 90/1 ]"},
            false,
            {{"device.path", "/dev/video0"}, {"v4l2.device.driver", "bm2835 mmal"}, {"v4l2.device.bus_info", "platform:bcm2835-v4l2"}}};
}

DeviceSpec PipeWireCamera()
{
    return {"PipeWire Camera",
            {"video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)[ 0/1, 2147483647/1 ]"},
            false,
            {{"node.name", "gst-launch-1.0"}, {"media.class", "Video/Source"}, {"object.serial", "136"}}};
}

// A USB microphone on PipeWire 0.3.65 with WirePlumber and its PulseAudio server (Debian 12), as
// gst-device-monitor-1.0 Audio/Source lists it there: once by PipeWire's own provider (F32LE at any
// rate, its channels) and once by the PulseAudio provider (every format the server converts to),
// both with the node's name and serial. The PulseAudio provider also lists the monitor of every
// output, marked device.class=monitor.
const char *const kPulseSourceCaps[] = {
    "audio/x-raw, format=(string){ S16LE, S16BE, F32LE, F32BE, S32LE, S32BE, S24LE, S24BE, S24_32LE, S24_32BE, U8 }, "
    "layout=(string)interleaved, rate=(int)[ 1, 384000 ], channels=(int)[ 1, 32 ]",
    "audio/x-alaw, rate=(int)[ 1, 384000 ], channels=(int)[ 1, 32 ]",
    "audio/x-mulaw, rate=(int)[ 1, 384000 ], channels=(int)[ 1, 32 ]"};

DeviceSpec PipeWireMicrophone(const std::string &name = "USB PnP Audio Device Mono", const std::string &serial = "49")
{
    return {name,
            {"audio/x-raw, layout=(string)interleaved, format=(string){ F32LE }, rate=(int)[ 1, 2147483647 ], channels=(int)1"},
            false,
            {{"device.api", "pipewire"}, {"node.name", "alsa_input.usb-0c76_USB_PnP_Audio_Device-00.mono-fallback." + serial},
             {"media.class", "Audio/Source"}, {"object.serial", serial}}};
}

DeviceSpec PulseMicrophone(const std::string &name = "USB PnP Audio Device Mono", const std::string &serial = "49")
{
    return {name,
            {std::begin(kPulseSourceCaps), std::end(kPulseSourceCaps)},
            false,
            {{"device.api", "pulse"}, {"node.name", "alsa_input.usb-0c76_USB_PnP_Audio_Device-00.mono-fallback." + serial},
             {"media.class", "Audio/Source"}, {"object.serial", serial}, {"device.class", "sound"}}};
}

DeviceSpec PulseMonitor()
{
    return {"Monitor of Built-in Audio Analog Stereo",
            {std::begin(kPulseSourceCaps), std::end(kPulseSourceCaps)},
            false,
            {{"device.api", "pulse"}, {"node.name", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
             {"media.class", "Audio/Sink"}, {"object.serial", "43"}, {"device.class", "monitor"}}};
}

QString DeviceApi(const TMoniker &m)
{
    GstStructure *props = m ? gst_device_get_properties(m->device.get()) : nullptr;
    const QString api = props ? QString::fromUtf8(gst_structure_get_string(props, "device.api")) : QString();
    if (props)
        gst_structure_free(props);
    return api;
}

using DeviceSet = std::vector<DeviceSpec>;

// ---- reading files back --------------------------------------------------------------------------

QString Tool(const char *name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}

QString Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct VideoStream {
    int frames = 0;
    double duration = 0;
    double medianGap = 0; // seconds between frames
    double largestGap = 0;
};

// The video packets' times as ffprobe reads them from the file.
VideoStream Probe(const QString &file)
{
    VideoStream v;
    const QString out = Run(Tool("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "packet=pts_time", "-of", "csv=p=0", file});
    std::vector<double> t;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
        t.push_back(line.trimmed().toDouble());
    std::sort(t.begin(), t.end());
    v.frames = int(t.size());
    if (t.size() < 2)
        return v;
    v.duration = t.back() - t.front();
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i)
        gaps.push_back(t[i] - t[i - 1]);
    v.largestGap = *std::max_element(gaps.begin(), gaps.end());
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    v.medianGap = gaps[gaps.size() / 2];
    return v;
}

// The mean colour of the file's tenth frame, as ffmpeg decodes it.
bool MeanColour(const QString &file, int &r, int &g, int &b)
{
    QProcess p;
    p.start(Tool("ffmpeg"), {"-v", "error", "-i", file, "-vf", "select=eq(n\\,10),scale=1:1", "-frames:v", "1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return false;
    const QByteArray px = p.readAllStandardOutput();
    if (px.size() != 3)
        return false;
    r = uchar(px[0]), g = uchar(px[1]), b = uchar(px[2]);
    return true;
}

// ---- the graph ------------------------------------------------------------------------------------

TMoniker MonikerAt(const TGUID &category, int i)
{
    TSysDevEnum devices(category);
    return devices.GetMoniker(i);
}

QStringList Lines(TFilter &filter)
{
    TPinList pins(filter.AsBaseFilter());
    TEnumMediaType types;
    types.Assign(pins.First());
    QStringList lines;
    for (int i = 0; i < types.Count(); ++i)
        lines << types.MediaDescription(i);
    return lines;
}

// Records `ms` from the camera and microphone at the given list positions in the chosen formats
// (the first of each when empty).
void Record(const QString &file, int camera, const QString &videoFormat, int microphone, const QString &audioFormat,
            int ms)
{
    Rig rig;
    rig.VideoFilter.BaseFilter.SetMoniker(MonikerAt(CLSID_VideoInputDeviceCategory, camera));
    rig.AudioFilter.BaseFilter.SetMoniker(MonikerAt(CLSID_AudioInputDeviceCategory, microphone));
    QVERIFY(rig.VideoFilter.BaseFilter.Moniker());
    QVERIFY(rig.AudioFilter.BaseFilter.Moniker());
    rig.graph.SetActive(true);
    rig.ASFWriter1.SetFileName(file);
    QVERIFY2(ApplyFormat(rig.VideoFilter, videoFormat), qPrintable(Lines(rig.VideoFilter).join('\n')));
    QVERIFY2(ApplyFormat(rig.AudioFilter, audioFormat), qPrintable(Lines(rig.AudioFilter).join('\n')));
    QVERIFY(rig.RenderPreview());
    QVERIFY(rig.RenderCapture());
    rig.graph.Play();
    QTest::qWait(ms);
    rig.graph.Stop();
    rig.graph.SetActive(false);
}


// Frames with the given timestamps (ms) and caps rate pushed through the writer alone, as fast as
// it takes them; returns how many reached the muxer, and the file's packet times in ms.
guint64 WriteFrames(const QString &file, const std::vector<int> &ms, const char *rate, std::vector<int> &written)
{
    auto manager = WMCreateProfileManager();
    auto profile = manager->LoadProfileByID(WMProfile_V80_255VideoPDA);
    if (!profile)
        return 0;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    guint64 muxed = 0;
    {
        media::AsfWriterBin writer;
        writer.configure(profile->Settings());
        writer.setFileName(file.toStdString());
        GstElement *src = gst_element_factory_make("appsrc", nullptr);
        const QString capsText = QStringLiteral("video/x-raw,format=I420,width=320,height=240,framerate=%1").arg(rate);
        GstCaps *caps = gst_caps_from_string(capsText.toUtf8().constData());
        g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "block", TRUE, "max-bytes", guint64(4 << 20),
                     nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(pipeline), src, writer.element(), nullptr);
        GstPad *out = gst_element_get_static_pad(src, "src");
        gst_pad_link(out, writer.requestVideoPad());
        gst_object_unref(out);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        const gsize size = 320 * 240 * 3 / 2;
        for (size_t i = 0; i < ms.size(); ++i) {
            GstBuffer *b = gst_buffer_new_allocate(nullptr, size, nullptr);
            // A picture of its own per frame: a band that moves.
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_WRITE);
            std::fill(map.data, map.data + size, guint8(128));
            for (int y = 0; y < 240; ++y)
                std::fill(map.data + y * 320 + (i * 7) % 300, map.data + y * 320 + (i * 7) % 300 + 20, guint8(235));
            gst_buffer_unmap(b, &map);
            GST_BUFFER_PTS(b) = GstClockTime(ms[i]) * GST_MSECOND;
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        const bool eos = testapp::WaitForEnd(pipeline, 20).isEmpty();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        muxed = eos ? writer.videoFramesMuxed() : 0;
        gst_bin_remove(GST_BIN(pipeline), writer.element());
    }
    gst_object_unref(pipeline);
    written.clear();
    const QString times = Run(Tool("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "packet=pts_time", "-of", "csv=p=0", file});
    for (const QString &line : times.split('\n', Qt::SkipEmptyParts))
        written.push_back(int(std::lround(line.trimmed().toDouble() * 1000)));
    std::sort(written.begin(), written.end());
    return muxed;
}

} // namespace

class TstRealDevices : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *e : {"asfmux", "avenc_wmav2"}) {
            GstElementFactory *f = gst_element_factory_find(e);
            if (!f)
                QSKIP(qPrintable(QStringLiteral("element %1 is not installed").arg(e)));
            gst_object_unref(f);
        }
        if (Tool("ffprobe").isEmpty() || Tool("ffmpeg").isEmpty())
            QSKIP("ffprobe and ffmpeg are needed to read the files back");
    }
    void init() { virtualdev::ResetDefaults(); }
    void cleanupTestCase() { virtualdev::ResetDefaults(); }

    // One line per format and size, at its highest rate, in the device's order; formats the
    // framework does not know are left out.
    void listsAsTheDeviceOffers_data()
    {
        QTest::addColumn<bool>("camera");
        QTest::addColumn<int>("which");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QList<qint64>>("frameTimes"); // AvgTimePerFrame per line, video only
        QTest::newRow("C920") << true << 0
                              << QStringList{"Video / YUY2 / VideoInfo  YUY2 2304x1536 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 1920x1080 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 1600x896 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 1280x720 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 960x720 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 800x600 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 640x480 16bit",
                                             "Video / YUY2 / VideoInfo  YUY2 320x240 16bit",
                                             "Video / MJPG / VideoInfo  MJPG 1920x1080 24bit",
                                             "Video / MJPG / VideoInfo  MJPG 1280x720 24bit"}
                              << QList<qint64>{5000000, 2000000, 1333333, 1000000, 666666, 416666, 333333, 333333,
                                               333333, 333333};
        QTest::newRow("generic UVC") << true << 1
                                     << QStringList{"Video / YUY2 / VideoInfo  YUY2 1920x1080 16bit",
                                                    "Video / YUY2 / VideoInfo  YUY2 1280x720 16bit",
                                                    "Video / YUY2 / VideoInfo  YUY2 640x480 16bit",
                                                    "Video / YUY2 / VideoInfo  YUY2 320x240 16bit"}
                                     << QList<qint64>{333333, 333333, 333333, 333333};
        QTest::newRow("AVStream NV12") << true << 2
                                       << QStringList{"Video / NV12 / VideoInfo  NV12 1920x1080 12bit",
                                                      "Video / NV12 / VideoInfo  NV12 640x360 12bit"}
                                       << QList<qint64>{333333, 333333};
        QTest::newRow("capture card") << true << 3
                                      << QStringList{"Video / NV12 / VideoInfo  NV12 640x480 12bit",
                                                     "Video / YUY2 / VideoInfo  YUY2 640x480 16bit"}
                                      << QList<qint64>{166666, 166666};
        QTest::newRow("RGBA only") << true << 4 << QStringList{"Video / RGBA / VideoInfo  RGBA 640x480 32bit"}
                                   << QList<qint64>{333333};
        // A range of rates gives the profile's 30 fps; a range of sizes the common sizes inside it.
        QTest::newRow("Raspberry Pi camera, 1 to 90 fps")
            << true << 5
            << QStringList{"Video / I420 / VideoInfo  I420 160x120 12bit", "Video / I420 / VideoInfo  I420 176x144 12bit",
                           "Video / I420 / VideoInfo  I420 320x240 12bit", "Video / I420 / VideoInfo  I420 352x288 12bit",
                           "Video / I420 / VideoInfo  I420 640x360 12bit", "Video / I420 / VideoInfo  I420 640x480 12bit",
                           "Video / I420 / VideoInfo  I420 800x600 12bit", "Video / I420 / VideoInfo  I420 1024x768 12bit",
                           "Video / I420 / VideoInfo  I420 1280x720 12bit", "Video / I420 / VideoInfo  I420 1280x960 12bit",
                           "Video / I420 / VideoInfo  I420 1920x1080 12bit"}
            << QList<qint64>(11, 333333);
        QTest::newRow("PipeWire camera, any rate") << true << 6 << QStringList{"Video / YUY2 / VideoInfo  YUY2 640x480 16bit"}
                                                   << QList<qint64>{333333};
        QTest::newRow("stepwise sizes none of them common")
            << true << 7
            << QStringList{"Video / YUY2 / VideoInfo  YUY2 360x288 16bit", "Video / YUY2 / VideoInfo  YUY2 720x576 16bit"}
            << QList<qint64>{400000, 400000};
        QTest::newRow("S24LE microphone")
            << false << 0 << QStringList{"Audio / PCM / WaveFormatEx  EXTENSIBLE 48000Hz 24bit 2ch"} << QList<qint64>{};
        QTest::newRow("F32LE microphone")
            << false << 1
            << QStringList{"Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 48000Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 44100Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 32000Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 22050Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 16000Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 11025Hz 32bit 1ch",
                           "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 8000Hz 32bit 1ch"}
            << QList<qint64>{};
    }
    void listsAsTheDeviceOffers()
    {
        QFETCH(bool, camera);
        QFETCH(int, which);
        QFETCH(QStringList, lines);
        QFETCH(QList<qint64>, frameTimes);
        virtualdev::SetCameras({C920(), GenericUvc(), Avstream(), CaptureCard(), RgbaCamera(), RaspberryPiCamera(), PipeWireCamera(), Avc8000()});
        virtualdev::SetMicrophones({Ur44(), FloatMicrophone()});
        Rig rig;
        TFilter &filter = camera ? rig.VideoFilter : rig.AudioFilter;
        filter.BaseFilter.SetMoniker(
            MonikerAt(camera ? CLSID_VideoInputDeviceCategory : CLSID_AudioInputDeviceCategory, which));
        QVERIFY(filter.BaseFilter.Moniker());
        rig.graph.SetActive(true);
        TPinList pins(filter.AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        QCOMPARE(Lines(filter), lines);
        for (int i = 0; i < frameTimes.size(); ++i) {
            const VIDEOINFOHEADER *v = types.Items(i).AMMediaType.VideoInfo();
            QVERIFY(v);
            QCOMPARE(qint64(v->AvgTimePerFrame), frameTimes[i]);
        }
        // Every line can be asked of the device.
        for (int i = 0; i < types.Count(); ++i)
            QVERIFY2(pins.First().AsStreamConfig()->SetFormat(types.Items(i)), qPrintable(lines[i]));
    }

    // The file has the frames the camera sent, at its own rate up to the profile's (30 fps):
    // a 10 fps camera gives 10 frames a second, not copies up to 30; a 60 fps one gives 30.
    void recordsAtTheCamerasRate_data()
    {
        QTest::addColumn<int>("camera");
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("fps");
        QTest::newRow("C920 720p at 10 fps") << 0 << "YUY2 1280x720" << 10.0;
        QTest::newRow("C920 1080p at 5 fps") << 0 << "YUY2 1920x1080" << 5.0;
        QTest::newRow("generic UVC at 30 fps") << 1 << "YUY2 640x480" << 30.0;
        QTest::newRow("AVStream NV12 up to 30 fps") << 2 << "NV12 640x360" << 30.0;
        QTest::newRow("capture card at 60 fps") << 3 << "NV12 640x480" << 30.0;
        QTest::newRow("RGBA at 30 fps") << 4 << "RGBA 640x480" << 30.0;
        QTest::newRow("Raspberry Pi camera, 1 to 90 fps") << 5 << "I420 640x480" << 30.0;
        QTest::newRow("PipeWire camera, any rate") << 6 << "YUY2 640x480" << 30.0;
    }
    void recordsAtTheCamerasRate()
    {
        QFETCH(int, camera);
        QFETCH(QString, format);
        QFETCH(double, fps);
        virtualdev::SetCameras({C920(), GenericUvc(), Avstream(), CaptureCard(), RgbaCamera(), RaspberryPiCamera(), PipeWireCamera(), Avc8000()});
        QTemporaryDir dir;
        const QString file = dir.filePath("rate.wmv");
        Record(file, camera, format, 0, "PCM 44100Hz 16bit 2ch", 2500);
        if (QTest::currentTestFailed())
            return;
        const VideoStream v = Probe(file);
        QVERIFY2(v.frames > 0 && v.duration > 1.5, qPrintable(QStringLiteral("%1 frames in %2 s").arg(v.frames).arg(v.duration)));
        const double rate = (v.frames - 1) / v.duration;
        QVERIFY2(std::abs(rate - fps) <= fps * 0.1,
                 qPrintable(QStringLiteral("%1 frames in %2 s: %3 fps").arg(v.frames).arg(v.duration).arg(rate)));
        // Evenly spaced as the camera sent them: no copies squeezed in between, no holes.
        QVERIFY2(std::abs(v.medianGap - 1.0 / fps) < 0.2 / fps, qPrintable(QString::number(v.medianGap)));
        QVERIFY2(v.largestGap < 2.5 / fps, qPrintable(QString::number(v.largestGap)));
        // Another reader plays it at that rate too.
        const QString probe = Run(Tool("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
        QCOMPARE(probe.trimmed().toInt(), v.frames);
    }

    // The writer's frame limit on its own, with the irregular timing of a real camera (each frame
    // up to 6 ms early or late): at or below the profile's 30 fps every frame is kept, at its own
    // time; above it the file gets 30 a second; none is ever repeated.
    void frameLimitKeepsWhatTheCameraSent_data()
    {
        QTest::addColumn<double>("cameraFps");
        QTest::addColumn<QString>("capsRate");
        QTest::addColumn<double>("fileFps");
        QTest::newRow("30 fps, jitter") << 30.0 << "30/1" << 30.0;
        QTest::newRow("15 fps, jitter") << 15.0 << "15/1" << 15.0;
        QTest::newRow("29.97 fps, jitter") << 30000.0 / 1001 << "30000/1001" << 30000.0 / 1001;
        QTest::newRow("60 fps, jitter") << 60.0 << "60/1" << 30.0;
        QTest::newRow("45 fps, jitter") << 45.0 << "45/1" << 30.0;
        QTest::newRow("variable rate, 20 fps") << 20.0 << "0/1" << 20.0;
    }
    void frameLimitKeepsWhatTheCameraSent()
    {
        QFETCH(double, cameraFps);
        QFETCH(QString, capsRate);
        QFETCH(double, fileFps);
        std::mt19937 random(42);
        std::uniform_int_distribution<int> jitter(-6, 6);
        std::vector<int> sent;
        for (int i = 0; i < int(cameraFps * 4); ++i)
            sent.push_back(std::max(0, int(std::lround(i * 1000.0 / cameraFps)) + (i ? jitter(random) : 0)));
        std::sort(sent.begin(), sent.end());
        QTemporaryDir dir;
        std::vector<int> written;
        const guint64 muxed = WriteFrames(dir.filePath("limit.wmv"), sent, capsRate.toUtf8().constData(), written);
        QVERIFY(muxed > 0);
        // At or below the profile's rate nothing is lost; above it the count comes close to the
        // profile's rate (the jitter costs a few percent), never over it.
        const double expected = fileFps * 4;
        if (fileFps == cameraFps)
            QCOMPARE(muxed, guint64(sent.size()));
        else
            QVERIFY2(double(muxed) >= expected * 0.94 && double(muxed) <= expected + 1,
                     qPrintable(QStringLiteral("%1 frames of %2 sent, %3 expected").arg(muxed).arg(sent.size()).arg(expected)));
        // All of them are in the file, each at the time the camera gave it (the file keeps ms).
        // The times are ffprobe's; the count is GStreamer's, as ffmpeg reads the last data packet
        // of a file from asfmux as broken ("invalid padsize") and so misses its last frames.
        QCOMPARE(guint64(testapp::DecodeAll(dir.filePath("limit.wmv")).videoFrames), muxed);
        QVERIFY(!written.empty());
        for (int t : written)
            QVERIFY2(std::binary_search(sent.begin(), sent.end(), t - written.front() + sent.front()),
                     qPrintable(QStringLiteral("%1 ms was never sent").arg(t)));
    }

    // Microphones that offer only samples wider than 16 bits, or float, record.
    void recordsEverySampleFormat_data()
    {
        QTest::addColumn<int>("microphone");
        QTest::addColumn<QString>("format");
        QTest::newRow("S24LE") << 0 << "EXTENSIBLE 48000Hz 24bit 2ch";
        QTest::newRow("F32LE") << 1 << "IEEE_FLOAT 44100Hz 32bit 1ch";
    }
    void recordsEverySampleFormat()
    {
        QFETCH(int, microphone);
        QFETCH(QString, format);
        virtualdev::SetMicrophones({Ur44(), FloatMicrophone()});
        QTemporaryDir dir;
        const QString file = dir.filePath("sound.wmv");
        Record(file, 0, "YUY2 320x240", microphone, format, 1500);
        if (QTest::currentTestFailed())
            return;
        const QString out = Run(Tool("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=codec_name,duration", "-of", "csv=p=0", file});
        QVERIFY2(out.startsWith("wmav2,"), qPrintable(out));
        QVERIFY2(out.section(',', 1).toDouble() > 1.0, qPrintable(out));
    }

    // Two cameras of one model with the same formats, told apart only by their device nodes: the
    // second one picked is the one recorded, and once it is unplugged it is gone, not replaced by
    // the first.
    void twinsAreTwoDevices()
    {
        DeviceSpec first = C920("/dev/video0"), second = C920("/dev/video2");
        first.pattern = "red";
        second.pattern = "blue";
        virtualdev::SetCameras({first, second});
        TSysDevEnum cams(CLSID_VideoInputDeviceCategory);
        QCOMPARE(cams.CountFilters(), 2);
        QCOMPARE(cams.Filters(0).FriendlyName, cams.Filters(1).FriendlyName);

        QTemporaryDir dir;
        const QString file = dir.filePath("second.wmv");
        Record(file, 1, "YUY2 320x240", 0, "PCM 44100Hz 16bit 2ch", 1500);
        if (QTest::currentTestFailed())
            return;
        int r = 0, g = 0, b = 0;
        QVERIFY(MeanColour(file, r, g, b));
        QVERIFY2(b > 150 && r < 80, qPrintable(QStringLiteral("rgb %1 %2 %3").arg(r).arg(g).arg(b)));

        // The second twin picked, then unplugged: no moniker for it, and the one kept fails to open
        // with the device's name; the first twin is still there as itself.
        TMoniker picked = cams.GetMoniker(1);
        QVERIFY(picked);
        virtualdev::SetCameras({first});
        QVERIFY(!cams.GetMoniker(1));
        QVERIFY(cams.GetMoniker(0));
        Rig rig;
        rig.VideoFilter.BaseFilter.SetMoniker(picked);
        QVERIFY(rig.ChooseMicrophone());
        QString error;
        try {
            rig.graph.SetActive(true);
            rig.ASFWriter1.SetFileName(dir.filePath("gone.wmv"));
            QVERIFY(ApplyFormat(rig.VideoFilter, "YUY2 320x240"));
            QVERIFY(rig.RenderCapture());
            rig.graph.Play();
        } catch (const std::exception &e) {
            error = ErrorText(e);
        }
        rig.graph.SetActive(false);
        QVERIFY2(error.contains("HD Pro Webcam C920"), qPrintable(error));
        QVERIFY(!QFile::exists(dir.filePath("gone.wmv")) || QFileInfo(dir.filePath("gone.wmv")).size() == 0);
    }

    // Twins that carry no identity. A provider that monitors keeps its device object while the
    // device stays, so the one left still resolves and the one gone does not. A provider that can
    // only probe hands out new objects every time: twins are paired with the list in order while
    // both are there, and with one gone neither can be said to be the one that stayed.
    void twinsWithoutIdentity_data()
    {
        QTest::addColumn<bool>("probed");
        QTest::newRow("monitoring provider") << false;
        QTest::newRow("probing provider") << true;
    }
    void twinsWithoutIdentity()
    {
        QFETCH(bool, probed);
        DeviceSpec first = GenericUvc(), second = GenericUvc();
        first.properties.clear();
        second.properties.clear();
        second.pattern = "blue";
        const auto setCameras = probed ? virtualdev::SetProbedCameras : virtualdev::SetCameras;
        if (probed)
            virtualdev::SetCameras({});
        setCameras({first, second});
        TSysDevEnum cams(CLSID_VideoInputDeviceCategory);
        QCOMPARE(cams.CountFilters(), 2);
        QVERIFY(cams.GetMoniker(0));
        QVERIFY(cams.GetMoniker(1));
        setCameras({first});
        QCOMPARE(bool(cams.GetMoniker(0)), !probed);
        QVERIFY(!cams.GetMoniker(1));
        // Listed afresh, the one there is offered again.
        QVERIFY(MonikerAt(CLSID_VideoInputDeviceCategory, 0));
    }

    // The identity decides over the place in the list: a camera that moves up keeps its moniker,
    // and a different camera that takes its old place does not inherit it.
    void identityOverPlace()
    {
        const DeviceSpec a = C920("/dev/video0"), b = C920("/dev/video2"), c = C920("/dev/video4");
        virtualdev::SetCameras({a, b});
        TSysDevEnum cams(CLSID_VideoInputDeviceCategory);
        virtualdev::SetCameras({b, c});
        QVERIFY(!cams.GetMoniker(0));
        TMoniker moved = cams.GetMoniker(1);
        QVERIFY(moved);
        GstStructure *props = gst_device_get_properties(moved->device.get());
        QVERIFY(props);
        QCOMPARE(QString::fromUtf8(gst_structure_get_string(props, "device.path")), QStringLiteral("/dev/video2"));
        gst_structure_free(props);
    }

    // What a desktop with PipeWire and its PulseAudio server offers, through a provider that
    // monitors (as PipeWire's) and one ranked below it (as PulseAudio's): a source both offer is
    // listed once, as the first has it; a provider another hides lists nothing; the monitors of
    // outputs are no microphones; two microphones of one model stay two.
    void eachMicrophoneOnce_data()
    {
        QTest::addColumn<DeviceSet>("first");
        QTest::addColumn<DeviceSet>("second");
        QTest::addColumn<bool>("secondHidden");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("providers"); // device.api of each entry
        QTest::newRow("one source through both providers")
            << DeviceSet{PipeWireMicrophone()} << DeviceSet{PulseMonitor(), PulseMicrophone()} << false
            << QStringList{"USB PnP Audio Device Mono"} << QStringList{"pipewire"};
        QTest::newRow("only the PulseAudio provider")
            << DeviceSet{} << DeviceSet{PulseMonitor(), PulseMicrophone()} << false
            << QStringList{"USB PnP Audio Device Mono"} << QStringList{"pulse"};
        QTest::newRow("a source only the second offers")
            << DeviceSet{PipeWireMicrophone()} << DeviceSet{PulseMicrophone("Webcam C270 Mono", "51")} << false
            << QStringList{"USB PnP Audio Device Mono", "Webcam C270 Mono"} << QStringList{"pipewire", "pulse"};
        QTest::newRow("the second provider hidden by the first")
            << DeviceSet{PipeWireMicrophone()} << DeviceSet{PulseMicrophone("Webcam C270 Mono", "51")} << true
            << QStringList{"USB PnP Audio Device Mono"} << QStringList{"pipewire"};
        QTest::newRow("two microphones of one model")
            << DeviceSet{PipeWireMicrophone("USB PnP Audio Device Mono", "49"), PipeWireMicrophone("USB PnP Audio Device Mono", "50")}
            << DeviceSet{PulseMicrophone("USB PnP Audio Device Mono", "49"), PulseMicrophone("USB PnP Audio Device Mono", "50")}
            << false << QStringList{"USB PnP Audio Device Mono", "USB PnP Audio Device Mono"}
            << QStringList{"pipewire", "pipewire"};
    }
    void eachMicrophoneOnce()
    {
        QFETCH(DeviceSet, first);
        QFETCH(DeviceSet, second);
        QFETCH(bool, secondHidden);
        QFETCH(QStringList, names);
        QFETCH(QStringList, providers);
        virtualdev::SetMicrophones(first);
        virtualdev::SetProbedMicrophones(second);
        virtualdev::HideProbingProvider(secondHidden);
        TSysDevEnum mics(CLSID_AudioInputDeviceCategory);
        QStringList gotNames, gotProviders;
        for (int i = 0; i < mics.CountFilters(); ++i) {
            gotNames << mics.Filters(i).FriendlyName;
            gotProviders << DeviceApi(mics.GetMoniker(i));
        }
        QCOMPARE(gotNames, names);
        QCOMPARE(gotProviders, providers);
        // The cameras are not touched by any of it.
        QCOMPARE(TSysDevEnum(CLSID_VideoInputDeviceCategory).CountFilters(), 1);
    }

    // The PulseAudio provider's 154 formats of a source (11 sample formats, 7 rates, 2 channel
    // counts) read as 70 lines; each line once, each asks the device for a format it offers, and a
    // short recording from the first one has its sound.
    void pulseSourceListsEachWaveFormatOnce()
    {
        virtualdev::SetMicrophones({});
        virtualdev::SetProbedMicrophones({PulseMicrophone()});
        Rig rig;
        rig.AudioFilter.BaseFilter.SetMoniker(MonikerAt(CLSID_AudioInputDeviceCategory, 0));
        QVERIFY(rig.AudioFilter.BaseFilter.Moniker());
        rig.graph.SetActive(true);
        const QStringList lines = Lines(rig.AudioFilter);
        QCOMPARE(lines.size(), 70);
        QCOMPARE(QSet<QString>(lines.begin(), lines.end()).size(), lines.size());
        QCOMPARE(lines.first(), QStringLiteral("Audio / PCM / WaveFormatEx  PCM 48000Hz 16bit 2ch"));
        for (const char *kind : {"PCM 48000Hz 16bit", "IEEE_FLOAT 48000Hz 32bit", "EXTENSIBLE 48000Hz 32bit",
                                 "EXTENSIBLE 48000Hz 24bit", "PCM 48000Hz 8bit"})
            QVERIFY2(lines.filter(QLatin1String(kind)).size() == 2, kind); // 2 and 1 channels
        TPinList pins(rig.AudioFilter.AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        for (int i = 0; i < types.Count(); ++i)
            QVERIFY2(pins.First().AsStreamConfig()->SetFormat(types.Items(i)), qPrintable(lines[i]));
        rig.graph.SetActive(false);

        QTemporaryDir dir;
        const QString file = dir.filePath("pulse.wmv");
        Record(file, 0, "YUY2 320x240", 0, "PCM 48000Hz 16bit 2ch", 1000);
        if (QTest::currentTestFailed())
            return;
        const QString out = Run(Tool("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=codec_name,duration", "-of", "csv=p=0", file});
        QVERIFY2(out.startsWith("wmav2,") && out.section(QLatin1Char(','), 1).toDouble() > 0.6, qPrintable(out));
    }
};

MEDIA_TEST_MAIN(TstRealDevices)
#include "tst_real_devices.moc"
