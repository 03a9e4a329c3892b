// SPDX-License-Identifier: GPL-2.0-or-later
// The writer bin end to end: live test sources record into a file that is then read back with
// GstDiscoverer and decoded frame by frame.

#include "Discover.h"
#include "FileChecks.h"
#include "media/detail/AsfWriterBin.h"
#include "records/ProfileManager.h"
#include "media/virtual/VirtualDevices.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>

using media::AsfWriterBin;

namespace {

struct Recording {
    QString error;          // empty when the recording completed
    bool eosSeen = false;   // end-of-stream reached the file sink
    qint64 recordedNs = 0;  // running time when the stop was asked
    guint64 videoFrames = 0;
    guint64 audioBuffers = 0;
    guint64 videoBytes = 0; // encoded video payload handed on by the encoder
};

GstPadProbeReturn sumBytes(GstPad *, GstPadProbeInfo *info, gpointer total)
{
    if (GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info))
        *static_cast<guint64 *>(total) += gst_buffer_get_size(b);
    return GST_PAD_PROBE_OK;
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qFatal("missing element %s", factory);
    return e;
}

// Camera-like source: a moving picture at a webcam format (the ball, or a busier pattern that
// scrolls, for a picture whose bitrate range is wide).
GstElement *addVideoSource(GstElement *pipeline, int width, int height, bool live, int frames,
                           const QString &pattern = {})
{
    // The program's virtual camera itself, with its webcam-like or its noisy picture.
    GstElement *src = nullptr;
    if (pattern.startsWith(QStringLiteral("virtual-camera"))) {
        src = make(virtualdev::kCameraElement);
        g_object_set(src, "noisy-picture", gboolean(pattern.endsWith(QStringLiteral("noisy"))), nullptr);
    } else {
        src = make("videotestsrc");
        g_object_set(src, "is-live", gboolean(live), "pattern", 18 /* ball */, nullptr);
        if (!pattern.isEmpty()) {
            gst_util_set_object_arg(G_OBJECT(src), "pattern", pattern.toUtf8().constData());
            g_object_set(src, "horizontal-speed", 3, nullptr);
        }
        if (frames > 0)
            g_object_set(src, "num-buffers", frames, nullptr);
    }
    GstElement *caps = make("capsfilter");
    GstCaps *c = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width",
                                     G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                     GST_TYPE_FRACTION, 30, 1, nullptr);
    g_object_set(caps, "caps", c, nullptr);
    gst_caps_unref(c);
    gst_bin_add_many(GST_BIN(pipeline), src, caps, nullptr);
    gst_element_link(src, caps);
    return caps;
}

GstElement *addAudioSource(GstElement *pipeline)
{
    GstElement *src = make("audiotestsrc");
    g_object_set(src, "is-live", TRUE, "wave", 0 /* sine */, nullptr);
    GstElement *caps = make("capsfilter");
    GstCaps *c = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                     G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr);
    g_object_set(caps, "caps", c, nullptr);
    gst_caps_unref(c);
    gst_bin_add_many(GST_BIN(pipeline), src, caps, nullptr);
    gst_element_link(src, caps);
    return caps;
}

bool linkTo(GstElement *from, GstPad *sinkPad)
{
    GstPad *src = gst_element_get_static_pad(from, "src");
    const bool ok = gst_pad_link(src, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    return ok;
}

QString errorText(GstMessage *msg)
{
    GError *err = nullptr;
    gchar *dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    const QString text = QString::fromUtf8(err ? err->message : "?");
    g_clear_error(&err);
    g_free(dbg);
    return text;
}

// Records live sources for about `ms` milliseconds (or, non-live, `frames` frames of video only)
// into `path`, stopping with end-of-stream as the application does.
Recording record(const WMProfileSettings &profile, const QString &path, int ms,
                 int width = 640, int height = 480, bool live = true, int frames = 0,
                 int quantizer = 0, const QString &pattern = {})
{
    Recording r;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    {
        AsfWriterBin writer;
        writer.configure(profile);
        writer.setFileName(path.toStdString());
        gst_bin_add(GST_BIN(pipeline), writer.element());
        GstElement *video = addVideoSource(pipeline, width, height, live, frames, pattern);
        if (!linkTo(video, writer.requestVideoPad()))
            r.error = "video link";
        if (live && !linkTo(addAudioSource(pipeline), writer.requestAudioPad()))
            r.error = "audio link";
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(writer.element()), "video_encoder");
        if (quantizer > 0)
            g_object_set(encoder, "quantizer", quantizer, nullptr);
        GstPad *encoded = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, sumBytes, &r.videoBytes, nullptr);
        gst_object_unref(encoded);
        gst_object_unref(encoder);

        GstBus *bus = gst_element_get_bus(pipeline);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
            && r.error.isEmpty()) {
            GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_SECOND, GST_MESSAGE_ERROR);
            r.error = m ? errorText(m) : QStringLiteral("state change failed");
            if (m)
                gst_message_unref(m);
        }
        const auto types = GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
        if (live && r.error.isEmpty()) {
            // Let it run, watching for errors, then stop as the graph does.
            if (GstMessage *m = gst_bus_timed_pop_filtered(bus, GstClockTime(ms) * GST_MSECOND, types)) {
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
                    r.error = errorText(m);
                gst_message_unref(m);
            }
            if (GstClock *clock = gst_element_get_clock(pipeline)) {
                r.recordedNs = qint64(gst_clock_get_time(clock) - gst_element_get_base_time(pipeline));
                gst_object_unref(clock);
            }
            gst_element_send_event(pipeline, gst_event_new_eos());
        }
        while (r.error.isEmpty() && !r.eosSeen) {
            GstMessage *m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, types);
            if (!m) {
                r.error = "no end-of-stream within 10 s";
                break;
            }
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
                r.error = errorText(m);
            else
                r.eosSeen = true;
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        r.videoFrames = writer.videoFramesMuxed();
        r.audioBuffers = writer.audioBuffersMuxed();
        gst_bin_remove(GST_BIN(pipeline), writer.element());
    }
    gst_object_unref(pipeline);
    return r;
}

QString uriOf(const QString &path)
{
    gchar *uri = gst_filename_to_uri(QFile::encodeName(path).constData(), nullptr);
    const QString s = QString::fromUtf8(uri);
    g_free(uri);
    return s;
}

struct FileInfo {
    bool ok = false;
    int videoStreams = 0, audioStreams = 0;
    QString videoCaps, audioCaps;
    int width = 0, height = 0, fpsN = 0, fpsD = 0;
    int rate = 0, channels = 0;
    guint audioBitrate = 0;
    qint64 durationNs = 0;
    bool seekable = false;
};

FileInfo discover(const QString &path)
{
    FileInfo f;
    GError *err = nullptr;
    GstDiscoverer *disc = gst_discoverer_new(10 * GST_SECOND, &err);
    if (!disc)
        return f;
    GstDiscovererInfo *info = gst_discoverer_discover_uri(disc, uriOf(path).toUtf8().constData(), &err);
    g_clear_error(&err);
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        f.ok = true;
        f.durationNs = qint64(gst_discoverer_info_get_duration(info));
        f.seekable = gst_discoverer_info_get_seekable(info);
        GList *videos = gst_discoverer_info_get_video_streams(info);
        GList *audios = gst_discoverer_info_get_audio_streams(info);
        f.videoStreams = int(g_list_length(videos));
        f.audioStreams = int(g_list_length(audios));
        if (videos) {
            auto *v = GST_DISCOVERER_VIDEO_INFO(videos->data);
            f.width = int(gst_discoverer_video_info_get_width(v));
            f.height = int(gst_discoverer_video_info_get_height(v));
            f.fpsN = int(gst_discoverer_video_info_get_framerate_num(v));
            f.fpsD = int(gst_discoverer_video_info_get_framerate_denom(v));
            GstCaps *c = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(v));
            gchar *s = gst_caps_to_string(c);
            f.videoCaps = QString::fromUtf8(s);
            g_free(s);
            gst_caps_unref(c);
        }
        if (audios) {
            auto *a = GST_DISCOVERER_AUDIO_INFO(audios->data);
            f.rate = int(gst_discoverer_audio_info_get_sample_rate(a));
            f.channels = int(gst_discoverer_audio_info_get_channels(a));
            f.audioBitrate = gst_discoverer_audio_info_get_bitrate(a);
            GstCaps *c = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(a));
            gchar *s = gst_caps_to_string(c);
            f.audioCaps = QString::fromUtf8(s);
            g_free(s);
            gst_caps_unref(c);
        }
        gst_discoverer_stream_info_list_free(videos);
        gst_discoverer_stream_info_list_free(audios);
    }
    if (info)
        gst_discoverer_info_unref(info);
    g_object_unref(disc);
    return f;
}

struct Decoded {
    QString error;
    int videoFrames = 0;
    int audioBuffers = 0;
    qint64 firstVideoNs = -1, firstAudioNs = -1;
};

void onHandoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data)
{
    auto *p = static_cast<std::pair<int *, qint64 *> *>(data);
    if (*p->first == 0)
        *p->second = qint64(GST_BUFFER_PTS(buffer));
    ++*p->first;
}

// Plays the file as fast as it decodes, counting every decoded frame.
Decoded decodeAll(const QString &path)
{
    Decoded d;
    GstElement *playbin = make("playbin");
    GstElement *vsink = make("fakesink");
    GstElement *asink = make("fakesink");
    std::pair<int *, qint64 *> vdata{&d.videoFrames, &d.firstVideoNs};
    std::pair<int *, qint64 *> adata{&d.audioBuffers, &d.firstAudioNs};
    for (auto [sink, data] : {std::pair{vsink, &vdata}, std::pair{asink, &adata}}) {
        g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), data);
    }
    g_object_set(playbin, "uri", uriOf(path).toUtf8().constData(), "video-sink", vsink,
                 "audio-sink", asink, nullptr);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    d.error = testapp::WaitForEnd(playbin, 20, QStringLiteral("decoding did not finish"));
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    return d;
}

// The rewrite the profile builder performs, by child positions.
std::u16string rewritten(const std::u16string &text, int w, int h, int videoBitrate, int audioBitrate)
{
    QDomDocument doc;
    doc.setContent(QString::fromStdU16String(text).trimmed());
    auto child = [](const QDomElement &e, int i) {
        QDomElement c = e.firstChildElement();
        while (i-- > 0)
            c = c.nextSiblingElement();
        return c;
    };
    const QDomElement root = doc.documentElement();
    child(root, 0).setAttribute("bitrate", QString::number(audioBitrate));
    child(root, 1).setAttribute("bitrate", QString::number(videoBitrate));
    QDomElement vih = child(child(child(root, 1), 1), 0);
    vih.setAttribute("dwbitrate", QString::number(videoBitrate));
    for (int i : {0, 1}) {
        child(vih, i).setAttribute("right", QString::number(w));
        child(vih, i).setAttribute("bottom", QString::number(h));
    }
    child(vih, 2).setAttribute("biwidth", QString::number(w));
    child(vih, 2).setAttribute("biheight", QString::number(h));
    return doc.toString().toStdU16String();
}

WMProfileSettings systemProfile(const TGUID &id)
{
    auto p = WMCreateProfileManager()->LoadProfileByID(id);
    if (!p)
        qFatal("system profile missing");
    return p->Settings();
}

// The bitrate model of the compression dialog.
int modelBitrate(int position, int w, int h)
{
    return int((int64_t(position - 6) * 524288 + 3640889) * (int64_t(w) * h) / 4194304);
}

} // namespace

class TestWriterBin : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

private slots:
    void initTestCase()
    {
        gst_init(nullptr, nullptr);
        virtualdev::Register();
        QVERIFY(dir_.isValid());
    }

    // Frames missing from the camera's timestamps are counted as lost, each gap by the frames that
    // fit in it at the camera's rate; asked with the moment recording stopped, the frames due after
    // the last one are added.
    void countsLostFrames_data()
    {
        QTest::addColumn<QList<int>>("dropped"); // frame numbers the "camera" does not deliver
        QTest::addColumn<int>("lost");
        QTest::newRow("none") << QList<int>{} << 0;
        QTest::newRow("one run of ten") << QList<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19} << 10;
        QTest::newRow("every other one, five") << QList<int>{30, 32, 34, 36, 38} << 5;
        QTest::newRow("single frames at both ends") << QList<int>{1, 58} << 2;
    }
    void countsLostFrames()
    {
        QFETCH(QList<int>, dropped);
        QFETCH(int, lost);
        GstElement *pipeline = gst_pipeline_new(nullptr);
        AsfWriterBin writer;
        writer.configure(systemProfile(WMProfile_V80_56Video));
        writer.setFileName(dir_.filePath(QStringLiteral("lost.wmv")).toStdString());
        gst_bin_add(GST_BIN(pipeline), writer.element());
        GstElement *video = addVideoSource(pipeline, 320, 240, false, 60);
        QVERIFY(linkTo(video, writer.requestVideoPad()));
        GstPad *out = gst_element_get_static_pad(video, "src");
        gst_pad_add_probe(
            out, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                const auto *drop = static_cast<const QList<int> *>(data);
                const int n = int(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) / (GST_SECOND / 30));
                return drop->contains(n) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            &dropped, nullptr);
        gst_object_unref(out);
        QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        const bool eos = testapp::WaitForEnd(pipeline, 20).isEmpty();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        QVERIFY(eos);
        QCOMPARE(writer.videoFramesLost(), guint64(lost));
        // Stopped one second after the last frame (frame 59 at 1.967 s): 29 more were due.
        QCOMPARE(writer.videoFramesLost(59 * GST_SECOND / 30 + GST_SECOND), guint64(lost + 29));
        // Stopped right after the last frame: nothing more was due.
        QCOMPARE(writer.videoFramesLost(60 * GST_SECOND / 30), guint64(lost));
        // The header says the file plays to its last picture, gaps or not.
        const QString asf = testapp::AsfCheckFaults(dir_.filePath(QStringLiteral("lost.wmv")));
        QVERIFY2(asf.isEmpty(), qPrintable(asf));
        gst_bin_remove(GST_BIN(pipeline), writer.element());
        gst_object_unref(pipeline);
    }

    // A recording with a profile gives a file that standard readers take as that profile.
    void recordsProfile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("system 56Video") << 0;
        QTest::newRow("system 255VideoPDA") << 1;
        QTest::newRow("rewritten 640x480, 343466 bps, 18360 bps audio") << 2;
    }
    void recordsProfile()
    {
        QFETCH(int, kind);
        WMProfileSettings profile;
        if (kind == 0)
            profile = systemProfile(WMProfile_V80_56Video);
        else if (kind == 1)
            profile = systemProfile(WMProfile_V80_255VideoPDA);
        else {
            auto manager = WMCreateProfileManager();
            auto base = manager->LoadProfileByID(WMProfile_V80_56Video);
            auto p = manager->LoadProfileByData(rewritten(base->Text(), 640, 480, 343466, 18360));
            QVERIFY(p);
            profile = p->Settings();
            QCOMPARE(profile.AudioBitrate, 18360);
        }
        const QString path = dir_.filePath(QStringLiteral("profile%1.wmv").arg(kind));
        const Recording r = record(profile, path, 2000);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY(r.eosSeen);

        const FileInfo f = discover(path);
        QVERIFY(f.ok);
        QCOMPARE(f.videoStreams, 1);
        QCOMPARE(f.audioStreams, 1);
        QVERIFY2(f.videoCaps.startsWith("video/x-wmv") && f.videoCaps.contains("wmvversion=(int)2"),
                 qPrintable(f.videoCaps));
        QVERIFY2(f.audioCaps.startsWith("audio/x-wma") && f.audioCaps.contains("wmaversion=(int)2"),
                 qPrintable(f.audioCaps));
        QCOMPARE(f.width, profile.Width);
        QCOMPARE(f.height, profile.Height);
        // The header's frame rate is the profile's (the camera keeps up with it); the rate of the
        // frames themselves is checked below from those decoded over the duration.
        QVERIFY2(f.fpsD > 0 && qAbs(double(f.fpsN) / f.fpsD - 1e7 / double(profile.AvgTimePerFrame)) < 1e-3,
                 qPrintable(QStringLiteral("%1/%2").arg(f.fpsN).arg(f.fpsD)));
        QCOMPARE(f.rate, profile.AudioSampleRate);
        QCOMPARE(f.channels, profile.AudioChannels);
        // WMA v2 cannot go below 24 kbps; the header says what was really encoded.
        QCOMPARE(int(f.audioBitrate), std::max(profile.AudioBitrate, 24000));
        QVERIFY(f.seekable);
        QVERIFY2(std::llabs(f.durationNs - r.recordedNs) <= 100 * GST_MSECOND,
                 qPrintable(QString("duration %1 ms, recorded %2 ms")
                                .arg(f.durationNs / 1e6).arg(r.recordedNs / 1e6)));

        // Every frame handed to the muxer is in the file and decodes; both streams start at 0.
        const Decoded d = decodeAll(path);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(guint64(d.videoFrames), r.videoFrames);
        QVERIFY2(std::abs(d.videoFrames - f.durationNs * 30.0 / GST_SECOND) <= 3,
                 qPrintable(QString("%1 frames in %2 ms").arg(d.videoFrames).arg(f.durationNs / 1e6)));
        QVERIFY(d.audioBuffers > 0);
        QVERIFY2(d.firstVideoNs >= 0 && d.firstVideoNs < 100 * GST_MSECOND,
                 qPrintable(QString::number(d.firstVideoNs)));
        QVERIFY2(d.firstAudioNs >= 0 && d.firstAudioNs < 100 * GST_MSECOND,
                 qPrintable(QString::number(d.firstAudioNs)));
    }

    // The file name goes to the sink as it is; no character has a meaning of its own.
    void anyFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("spaces") << QStringLiteral("my recording 1.wmv");
        QTest::newRow("japanese") << QStringLiteral("録画 テスト.wmv");
        QTest::newRow("quotes") << QStringLiteral("say \"hi\" it's.wmv");
        QTest::newRow("pipeline syntax") << QStringLiteral("a ! b=c, d.wmv");
    }
    void anyFileName()
    {
        QFETCH(QString, name);
        const QString path = dir_.filePath(name);
        const Recording r = record(systemProfile(WMProfile_V80_56Video), path, 1000);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY(QFileInfo(path).size() > 0);
        const FileInfo f = discover(path);
        QVERIFY(f.ok);
        QCOMPARE(f.videoStreams, 1);
        QCOMPARE(f.audioStreams, 1);
    }

    // Creating, configuring and readying the bin opens nothing; an existing file survives.
    void opensNothingBeforeRunning()
    {
        const QString fresh = dir_.filePath("never.wmv");
        const QString existing = dir_.filePath("sample.wmv");
        {
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        for (const QString &path : {fresh, existing}) {
            GstElement *pipeline = gst_pipeline_new(nullptr);
            {
                AsfWriterBin writer;
                writer.configure(systemProfile(WMProfile_V80_255VideoPDA));
                writer.setFileName(path.toStdString());
                gst_bin_add(GST_BIN(pipeline), writer.element());
                QVERIFY(linkTo(addVideoSource(pipeline, 640, 480, true, 0), writer.requestVideoPad()));
                QVERIFY(linkTo(addAudioSource(pipeline), writer.requestAudioPad()));
                QCOMPARE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
                gst_element_set_state(pipeline, GST_STATE_NULL);
                gst_bin_remove(GST_BIN(pipeline), writer.element());
            }
            gst_object_unref(pipeline);
        }
        QVERIFY(!QFile::exists(fresh));
        QFile f(existing);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }

    // A file that cannot be created fails the start with the file's name, and leaves nothing.
    void unopenableFileFails()
    {
        const QString path = dir_.filePath("no such folder/out.wmv");
        const Recording r = record(systemProfile(WMProfile_V80_56Video), path, 500);
        QVERIFY(!r.error.isEmpty());
        QVERIFY2(r.error.contains(path), qPrintable(r.error));
        QVERIFY(!QFile::exists(path));
    }

    // The profile's bitrate governs the encoder: within 20 % where the codec reaches it, and a
    // higher position never gives less. Encoded from the same moving picture, as fast as it goes.
    // The virtual camera's picture codes like a webcam's: at 640 x 480 the coarsest quantiser needs
    // less than 200 kbit/s, so from the lowest slider positions on each step up gives more. The noisy picture stays for stress: it needs several times more at
    // the coarsest quantiser. Live and at the camera's own size, as the program records it.
    void virtualCameraPictureFollowsSlider()
    {
        WMProfileSettings profile = systemProfile(WMProfile_V80_255VideoPDA);
        profile.Width = 640;
        profile.Height = 480;
        auto encode = [&](const QString &picture, int position, int quantizer, int ms = 1500) {
            profile.VideoBitrate = modelBitrate(position, 640, 480);
            const QString path = dir_.filePath(QStringLiteral("%1_p%2_q%3.wmv").arg(picture).arg(position).arg(quantizer));
            const Recording r = record(profile, path, ms, 640, 480, true, 0, quantizer, picture);
            if (!r.error.isEmpty() || r.recordedNs <= 0)
                return -1.0;
            return r.videoBytes * 8.0 * 1e9 / double(r.recordedNs);
        };
        // Two seconds hold two key frames, as a longer recording holds one a second.
        const double floor = encode(QStringLiteral("virtual-camera"), 8, 31, 2000);
        QVERIFY(floor > 0);
        qInfo("virtual camera 640x480: %.0f bps at quantiser 31", floor);
        QVERIFY2(floor < 200000, qPrintable(QString::number(floor)));
        double previous = 0;
        for (int position : {1, 8, 20}) {
            const double bps = encode(QStringLiteral("virtual-camera"), position, 0);
            qInfo("virtual camera 640x480 position %d: asked %d bps, got %.0f bps", position,
                  modelBitrate(position, 640, 480), bps);
            QVERIFY(bps > 0);
            // From the lowest position on, every step up visibly gives more.
            QVERIFY2(bps > 1.3 * previous, qPrintable(QString("%1 after %2").arg(bps).arg(previous)));
            previous = bps;
        }
        const double noisy = encode(QStringLiteral("virtual-camera-noisy"), 8, 31);
        qInfo("noisy virtual camera 640x480: %.0f bps at quantiser 31", noisy);
        QVERIFY2(noisy > 3 * floor, qPrintable(QString("%1 against %2").arg(noisy).arg(floor)));
    }

    void bitrateGovernsEncoder_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("ball 640x480") << QString() << 640 << 480;
        QTest::newRow("pinwheel 640x480") << QStringLiteral("pinwheel") << 640 << 480;
        QTest::newRow("pinwheel 1280x720") << QStringLiteral("pinwheel") << 1280 << 720;
    }
    void bitrateGovernsEncoder()
    {
        QFETCH(QString, pattern);
        QFETCH(int, width);
        QFETCH(int, height);
        constexpr int frames = 90; // 3 s at 30 fps: long enough for the rate control to settle
        WMProfileSettings profile = systemProfile(WMProfile_V80_255VideoPDA);
        profile.Width = width;
        profile.Height = height;
        auto encode = [&](int quantizer, double *bps) {
            const QString path = dir_.filePath(QStringLiteral("rate%1%2_%3_q%4.wmv")
                                                   .arg(pattern).arg(width).arg(profile.VideoBitrate).arg(quantizer));
            const Recording r = record(profile, path, 0, width, height, false, frames, quantizer, pattern);
            QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
            QCOMPARE(r.videoFrames, guint64(frames));
            *bps = r.videoBytes * 8.0 * 30 / frames;
        };
        // What WMV2 can give on this picture at all: its coarsest and its finest quantiser.
        double floor = 0, ceiling = 0;
        encode(31, &floor);
        encode(2, &ceiling);
        qInfo("%dx%d: WMV2 gives %.0f bps at quantiser 31, %.0f bps at quantiser 2", width, height,
              floor, ceiling);
        double previous = 0;
        for (int position : {8, 20, 40}) {
            profile.VideoBitrate = modelBitrate(position, width, height);
            double bps = 0;
            encode(0, &bps);
            const double reachable = std::clamp(double(profile.VideoBitrate), floor, ceiling);
            qInfo("%dx%d position %d: asked %d bps, got %.0f bps (%.0f %% of %.0f reachable)", width,
                  height, position, profile.VideoBitrate, bps, 100.0 * bps / reachable, reachable);
            QVERIFY2(std::abs(bps / reachable - 1.0) <= 0.2,
                     qPrintable(QString("asked %1, reachable %2, got %3")
                                    .arg(profile.VideoBitrate).arg(reachable).arg(bps)));
            QVERIFY(bps >= previous);
            previous = bps;
        }
    }
};

QTEST_GUILESS_MAIN(TestWriterBin)
#include "tst_writer_bin.moc"
