// SPDX-License-Identifier: GPL-2.0-or-later
// Encoding and decoding shared out for 4K: the WMV2 encoder with several instances taking
// one-second groups in turn (the stream they make together reads as one, joins included, as other
// programs' readers see it), and the JPEG decoder with several jpegdec instances taking frames in
// turn (the pictures are the ones jpegdec alone gives, in order).

#include "Discover.h"
#include "media/detail/AsfWriterBin.h"
#include "media/detail/JpegDecoder.h"
#include "media/detail/WmvEncoder.h"
#include "records/ProfileManager.h"

#include <gst/gst.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using media::AsfWriterBin;

namespace {

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qFatal("missing element %s", factory);
    return e;
}

WMProfileSettings profileOf(int width, int height, int bitrate)
{
    auto p = WMCreateProfileManager()->LoadProfileByID(WMProfile_V80_255VideoPDA);
    if (!p)
        qFatal("system profile missing");
    WMProfileSettings s = p->Settings();
    s.Width = width;
    s.Height = height;
    s.VideoBitrate = bitrate;
    return s;
}

struct Encoded {
    QString error;
    int running = 0;       // instances the encoder ran with
    guint64 muxed = 0;     // frames handed to the muxer
    guint64 videoBytes = 0;
};

GstPadProbeReturn sumBytes(GstPad *, GstPadProbeInfo *info, gpointer total)
{
    if (GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info))
        *static_cast<guint64 *>(total) += gst_buffer_get_size(b);
    return GST_PAD_PROBE_OK;
}

// Frames of the source left out (by number), as a camera that cannot keep up loses them.
GstPadProbeReturn dropListed(GstPad *, GstPadProbeInfo *info, gpointer list)
{
    const GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    return static_cast<const QSet<int> *>(list)->contains(int(GST_BUFFER_OFFSET(b))) ? GST_PAD_PROBE_DROP
                                                                                     : GST_PAD_PROBE_OK;
}

// `frames` frames of a scrolling picture (not live: as fast as they encode) through the writer into
// `path`, video only, but for the frames `lost`. `instances` 0 leaves the choice to the encoder.
Encoded encode(const QString &path, int width, int height, int frames, int instances, int quantizer,
               int bitrate = 800000, const char *pattern = "pinwheel", const QSet<int> &lost = {})
{
    Encoded e;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    {
        AsfWriterBin writer;
        writer.configure(profileOf(width, height, bitrate));
        writer.setFileName(path.toStdString());
        GstElement *src = make("videotestsrc");
        gst_util_set_object_arg(G_OBJECT(src), "pattern", pattern);
        g_object_set(src, "num-buffers", frames, "horizontal-speed", 3, nullptr);
        GstElement *caps = make("capsfilter");
        GstCaps *c = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                         width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                         30, 1, nullptr);
        g_object_set(caps, "caps", c, nullptr);
        gst_caps_unref(c);
        gst_bin_add_many(GST_BIN(pipeline), src, caps, writer.element(), nullptr);
        gst_element_link(src, caps);
        GstPad *out = gst_element_get_static_pad(caps, "src");
        if (!lost.isEmpty())
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, dropListed, const_cast<QSet<int> *>(&lost), nullptr);
        if (gst_pad_link(out, writer.requestVideoPad()) != GST_PAD_LINK_OK)
            e.error = QStringLiteral("video link");
        gst_object_unref(out);
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(writer.element()), "video_encoder");
        g_object_set(encoder, "instances", instances, "quantizer", quantizer, nullptr);
        GstPad *encoded = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, sumBytes, &e.videoBytes, nullptr);
        gst_object_unref(encoded);
        if (e.error.isEmpty()) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            e.error = testapp::WaitForEnd(pipeline, 120);
            g_object_get(encoder, "running-instances", &e.running, nullptr);
        }
        gst_object_unref(encoder);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        e.muxed = writer.videoFramesMuxed();
        gst_bin_remove(GST_BIN(pipeline), writer.element());
    }
    gst_object_unref(pipeline);
    return e;
}

QString run(const QString &program, const QStringList &args, QString *err = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return {};
    if (err)
        *err = QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The video packets as ffprobe reads them: time in ms and whether it is a key frame.
struct Packet {
    qint64 ms = -1;
    bool key = false;
};
QList<Packet> packets(const QString &file)
{
    const QString out = run(QStringLiteral("ffprobe"),
                            {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,flags", "-of",
                             "csv=p=0", file});
    QList<Packet> list;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.trimmed().split(',');
        Packet p;
        p.ms = f.value(0).toLongLong();
        p.key = f.value(1).startsWith('K');
        list << p;
    }
    return list;
}

// Per packet of the video stream, its checksum as ffmpeg reads it from the file.
QStringList packetSums(const QString &file)
{
    const QString out = run(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-i", file, "-map", "0:v", "-c",
                                                       "copy", "-f", "framemd5", "-"});
    QStringList sums;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith('#'))
            sums << line.section(',', 4).trimmed() + line.section(',', 5).trimmed();
    return sums;
}

// Decoded pictures' checksums, one per frame decoded.
QStringList decodedSums(const QString &file, QString *warnings)
{
    const QString out = run(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "warning", "-i", file, "-map", "0:v",
                                                       "-enc_time_base:v", "-1", "-f", "framemd5", "-"},
                            warnings);
    QStringList sums;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith('#'))
            sums << line.section(',', 5).trimmed();
    return sums;
}

// Per decoded picture: its timestamp and a checksum of its pixels.
struct Picture {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    QByteArray sum;
    bool operator==(const Picture &o) const { return pts == o.pts && sum == o.sum; }
};

GstPadProbeReturn notePicture(GstPad *, GstPadProbeInfo *info, gpointer list)
{
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    Picture p;
    p.pts = GST_BUFFER_PTS(b);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        p.sum = QCryptographicHash::hash(QByteArrayView(map.data, qsizetype(map.size)), QCryptographicHash::Md5);
        gst_buffer_unmap(b, &map);
    }
    static_cast<QList<Picture> *>(list)->append(p);
    return GST_PAD_PROBE_OK;
}

// `frames` JPEG frames of a moving picture decoded by `decoder` ("jpegdec", or the parallel one
// with `decoders` instances), every picture noted. With `stopAfter` > 0 the pipeline is stopped
// (to NULL) once that many pictures came, without an end of stream.
QList<Picture> decodeJpeg(const char *decoder, int decoders, int frames, int stopAfter = 0, int *running = nullptr)
{
    QList<Picture> pictures;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *src = make("videotestsrc");
    g_object_set(src, "num-buffers", frames, "pattern", 18 /* ball */, nullptr);
    GstElement *caps = make("capsfilter");
    GstCaps *c = gst_caps_from_string("video/x-raw,format=I420,width=320,height=240,framerate=30/1");
    g_object_set(caps, "caps", c, nullptr);
    gst_caps_unref(c);
    GstElement *enc = make("jpegenc");
    GstElement *dec = make(decoder);
    if (decoders > 0)
        g_object_set(dec, "decoders", decoders, nullptr);
    GstElement *sink = make("fakesink");
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, caps, enc, dec, sink, nullptr);
    gst_element_link_many(src, caps, enc, dec, sink, nullptr);
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, notePicture, &pictures, nullptr);
    gst_object_unref(in);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (stopAfter > 0) {
        QElapsedTimer t;
        t.start();
        while (pictures.size() < stopAfter && t.elapsed() < 20000)
            QTest::qWait(1);
    } else {
        const QString error = testapp::WaitForEnd(pipeline, 60);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
    }
    if (running && decoders > 0)
        g_object_get(dec, "decoders", running, nullptr);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return pictures;
}

} // namespace

class TestWmvEncoder : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

private slots:
    void initTestCase()
    {
        gst_init(nullptr, nullptr);
        QVERIFY(media::RegisterWmv2Encoder());
        QVERIFY(media::RegisterParallelJpegDecoder());
        QVERIFY(dir_.isValid());
        for (const char *tool : {"ffmpeg", "ffprobe"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }

    // Groups from several instances make one stream: every frame is there once, in order, a key
    // frame starts each second and only there, and ffmpeg decodes it without a word, joins included.
    // Numbers of frames that end on a whole group, one past it, and short of the instances' round.
    void groupsJoinCleanly_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("instances");
        QTest::addColumn<int>("frames");
        QTest::newRow("one instance, 91 frames") << 320 << 240 << 1 << 91;
        QTest::newRow("two instances, 120 frames") << 320 << 240 << 2 << 120;
        QTest::newRow("three instances, 181 frames") << 320 << 240 << 3 << 181;
        QTest::newRow("four instances, 45 frames (two groups)") << 320 << 240 << 4 << 45;
        QTest::newRow("three instances at 1280x720, 95 frames") << 1280 << 720 << 3 << 95;
    }
    void groupsJoinCleanly()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, instances);
        QFETCH(int, frames);
        const QString path = dir_.filePath(QStringLiteral("join-%1x%2-%3-%4.wmv").arg(width).arg(height).arg(instances).arg(frames));
        const Encoded e = encode(path, width, height, frames, instances, 0);
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        QCOMPARE(e.running, instances);
        QCOMPARE(e.muxed, guint64(frames));

        const QList<Packet> list = packets(path);
        QCOMPARE(list.size(), frames);
        for (int i = 0; i < list.size(); ++i) {
            QVERIFY2(list[i].key == (i % 30 == 0), qPrintable(QStringLiteral("packet %1 key %2").arg(i).arg(list[i].key)));
            // The frames' own times, 33 or 34 ms apart.
            const qint64 expected = qint64(i) * 1000 / 30;
            QVERIFY2(std::llabs(list[i].ms - list[0].ms - expected) <= 1,
                     qPrintable(QStringLiteral("packet %1 at %2 ms").arg(i).arg(list[i].ms)));
        }

        QString warnings;
        const QStringList decoded = decodedSums(path, &warnings);
        QVERIFY2(warnings.trimmed().isEmpty(), qPrintable(warnings));
        QCOMPARE(decoded.size(), frames);
    }

    // Frames lost in front of the encoder do not stretch a group: a key frame still starts every
    // second of the frames' own time (the first frame at or past each second, a gap of more than a
    // second starting the count again), every frame that came is there once and in order, and the
    // stream decodes cleanly across the joins.
    void keyFramesFollowTime_data()
    {
        QTest::addColumn<int>("instances");
        QTest::newRow("one instance") << 1;
        QTest::newRow("three instances") << 3;
    }
    void keyFramesFollowTime()
    {
        QFETCH(int, instances);
        constexpr int frames = 200;
        // Every seventh frame (the one at 5 s among them), a run across 2 s, and 1.4 s at once
        // across 4 s (frames 99 to 140).
        QSet<int> lost;
        for (int i = 3; i < frames; i += 7)
            lost << i;
        for (int i = 55; i < 63; ++i)
            lost << i;
        for (int i = 99; i < 141; ++i)
            lost << i;
        const QString path = dir_.filePath(QStringLiteral("lost-%1.wmv").arg(instances));
        const Encoded e = encode(path, 320, 240, frames, instances, 0, 800000, "pinwheel", lost);
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        QCOMPARE(e.running, instances);

        QList<qint64> kept; // ms from the first frame
        for (int i = 0; i < frames; ++i)
            if (!lost.contains(i))
                kept << qint64(i) * 1000 / 30;
        const QList<Packet> list = packets(path);
        QCOMPARE(list.size(), kept.size());
        qint64 next = 1000; // where the next group starts
        QList<qint64> keys;
        for (int i = 0; i < list.size(); ++i) {
            QVERIFY2(std::llabs(list[i].ms - list[0].ms - kept[i]) <= 1,
                     qPrintable(QStringLiteral("packet %1 at %2 ms").arg(i).arg(list[i].ms)));
            bool key = i == 0;
            if (kept[i] >= next) {
                key = true;
                while (next <= kept[i])
                    next += 1000;
            }
            QVERIFY2(list[i].key == key, qPrintable(QStringLiteral("packet %1 (%2 ms) key %3").arg(i).arg(kept[i]).arg(list[i].key)));
            if (key)
                keys << kept[i];
        }
        // Spelled out: whole seconds, the frame after a lost one at 2 s and at 5 s, and the first
        // frame after the gap across 4 s.
        QCOMPARE(keys, (QList<qint64>{0, 1000, 2100, 3000, 4700, 5033, 6000}));

        QString warnings;
        const QStringList decoded = decodedSums(path, &warnings);
        QVERIFY2(warnings.trimmed().isEmpty(), qPrintable(warnings));
        QCOMPARE(decoded.size(), kept.size());
    }

    // With a fixed quantiser there is no rate control between the groups, and the instances give
    // byte for byte what one encoder gives: the groups really are independent, and they are handed
    // on in order.
    void instancesMatchOneEncoder()
    {
        const QString one = dir_.filePath(QStringLiteral("q-one.wmv"));
        const QString three = dir_.filePath(QStringLiteral("q-three.wmv"));
        const Encoded a = encode(one, 320, 240, 100, 1, 6);
        const Encoded b = encode(three, 320, 240, 100, 3, 6);
        QVERIFY2(a.error.isEmpty() && b.error.isEmpty(), qPrintable(a.error + b.error));
        const QStringList sumsOne = packetSums(one);
        QCOMPARE(sumsOne.size(), 100);
        QCOMPARE(packetSums(three), sumsOne);
    }

    // Each instance's rate control aims at the stream's bitrate over the frames it encodes, so the
    // stream as a whole meets it as one encoder does.
    void bitratePerGroup_data()
    {
        QTest::addColumn<int>("instances");
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
    }
    void bitratePerGroup()
    {
        QFETCH(int, instances);
        constexpr int frames = 180;
        constexpr int asked = 800000; // inside what WMV2 gives on this picture at 640 x 480
        const QString path = dir_.filePath(QStringLiteral("rate-%1.wmv").arg(instances));
        const Encoded e = encode(path, 640, 480, frames, instances, 0, asked);
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        const double bps = e.videoBytes * 8.0 * 30 / frames;
        qInfo("%d instances: asked %d bps, got %.0f bps", instances, asked, bps);
        QVERIFY2(std::abs(bps / asked - 1.0) <= 0.2, qPrintable(QString::number(bps)));
    }

    // As many instances as the picture needs: one for the sizes one thread encodes with room to
    // spare, more for 4K where the machine has the cores.
    void instancesFollowFrameSize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("several");
        QTest::newRow("640x480") << 640 << 480 << false;
        QTest::newRow("1920x1080") << 1920 << 1080 << false;
        QTest::newRow("3840x2160") << 3840 << 2160 << true;
    }
    void instancesFollowFrameSize()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, several);
        const QString path = dir_.filePath(QStringLiteral("auto-%1x%2.wmv").arg(width).arg(height));
        const Encoded e = encode(path, width, height, 3, 0, 31, 1000000, "black");
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        QCOMPARE(e.muxed, guint64(3));
        if (several && g_get_num_processors() > 1)
            QVERIFY2(e.running > 1, qPrintable(QString::number(e.running)));
        else
            QCOMPARE(e.running, 1);
        if (several)
            QVERIFY(e.running <= int(g_get_num_processors()));
    }

    // A stop that cannot wait: from the moment it is asked, the pictures no instance has begun and
    // the frames still to come leave without a packet and are counted; every frame leaves once,
    // as a packet or counted. Without it every frame is encoded.
    void abandonQueuedDropsTheBacklog()
    {
        constexpr int kFrames = 120, kAbandonAt = 45;
        for (bool abandon : {true, false}) {
            GstElement *pipeline = gst_pipeline_new(nullptr);
            GstElement *src = make("videotestsrc");
            g_object_set(src, "num-buffers", kFrames, nullptr);
            GstElement *caps = make("capsfilter");
            GstCaps *c = gst_caps_from_string("video/x-raw,format=I420,width=1280,height=720,framerate=30/1");
            g_object_set(caps, "caps", c, nullptr);
            gst_caps_unref(c);
            GstElement *enc = make(media::kWmv2EncoderName);
            g_object_set(enc, "instances", 3, "bitrate", 20000000, nullptr);
            GstElement *sink = make("fakesink");
            gst_bin_add_many(GST_BIN(pipeline), src, caps, enc, sink, nullptr);
            QVERIFY(gst_element_link_many(src, caps, enc, sink, nullptr));
            struct Count {
                GstElement *enc;
                bool abandon;
                std::atomic<int> in{0}, out{0};
            } count{enc, abandon};
            GstPad *in = gst_element_get_static_pad(enc, "sink");
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer data) {
                auto *n = static_cast<Count *>(data);
                if (++n->in == kAbandonAt && n->abandon)
                    g_object_set(n->enc, "abandon-queued", TRUE, nullptr);
                return GST_PAD_PROBE_OK;
            }, &count, nullptr);
            gst_object_unref(in);
            GstPad *out = gst_element_get_static_pad(enc, "src");
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer data) {
                ++static_cast<Count *>(data)->out;
                return GST_PAD_PROBE_OK;
            }, &count, nullptr);
            gst_object_unref(out);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            const QString error = testapp::WaitForEnd(pipeline, 60);
            guint64 dropped = 0;
            g_object_get(enc, "dropped-frames", &dropped, nullptr);
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(count.in.load(), kFrames);
            QCOMPARE(count.out.load() + int(dropped), kFrames);
            if (abandon)
                QVERIFY2(count.out.load() >= 1 && count.out.load() < kAbandonAt,
                         qPrintable(QStringLiteral("%1 encoded, %2 dropped").arg(count.out.load()).arg(dropped)));
            else
                QCOMPARE(dropped, guint64(0));
        }
    }

    // Several decoders give the pictures jpegdec alone gives, each once, in the camera's order,
    // the last ones at the end of the stream included; one decoder and a count that does not
    // divide the frames evenly as well.
    void jpegDecodersKeepOrder_data()
    {
        QTest::addColumn<int>("decoders");
        QTest::addColumn<int>("frames");
        QTest::newRow("one") << 1 << 20;
        QTest::newRow("three, 31 frames") << 3 << 31;
        QTest::newRow("four, 2 frames") << 4 << 2;
    }
    void jpegDecodersKeepOrder()
    {
        QFETCH(int, decoders);
        QFETCH(int, frames);
        const QList<Picture> reference = decodeJpeg("jpegdec", 0, frames);
        QCOMPARE(reference.size(), frames);
        int running = 0;
        const QList<Picture> parallel = decodeJpeg(media::kParallelJpegDecoderName, decoders, frames, 0, &running);
        QCOMPARE(running, decoders);
        QCOMPARE(parallel.size(), frames);
        for (int i = 0; i < frames; ++i)
            QVERIFY2(parallel[i] == reference[i], qPrintable(QStringLiteral("picture %1").arg(i)));
    }

    // Stopped while frames are being decoded and waiting for room: the pipeline goes down (no
    // thread left waiting), and it can run again.
    void jpegDecodersStopMidStream()
    {
        for (int round = 0; round < 3; ++round) {
            const QList<Picture> got = decodeJpeg(media::kParallelJpegDecoderName, 3, 100000, 10);
            QVERIFY(got.size() >= 10);
        }
    }

    // Before its first frame the parallel decoder answers the size, rate and pixel aspect of what
    // upstream offers (jpegdec answers any size): the recording's stream keeper draws its black
    // picture in that format for a camera that never sends a frame. Upstream offering no size
    // leaves the size open.
    void jpegDecodersAnswerUpstreamFormat_data()
    {
        QTest::addColumn<QString>("upstream");
        QTest::addColumn<QString>("fixated"); // "" : the size stays open
        QTest::newRow("4K") << "image/jpeg,width=3840,height=2160,framerate=30/1" << "3840x2160@30/1";
        QTest::newRow("1080p60") << "image/jpeg,width=1920,height=1080,framerate=60/1" << "1920x1080@60/1";
        QTest::newRow("no size") << "image/jpeg" << "";
    }
    void jpegDecodersAnswerUpstreamFormat()
    {
        QFETCH(QString, upstream);
        QFETCH(QString, fixated);
        GstElement *pipeline = gst_pipeline_new(nullptr);
        GstElement *src = make("appsrc");
        GstElement *filter = make("capsfilter");
        GstCaps *c = gst_caps_from_string(qPrintable(upstream));
        g_object_set(filter, "caps", c, nullptr);
        gst_caps_unref(c);
        GstElement *dec = make(media::kParallelJpegDecoderName);
        gst_bin_add_many(GST_BIN(pipeline), src, filter, dec, nullptr);
        QVERIFY(gst_element_link_many(src, filter, dec, nullptr));
        GstPad *out = gst_element_get_static_pad(dec, "src");
        GstCaps *caps = gst_pad_query_caps(out, nullptr);
        gst_object_unref(out);
        QVERIFY(caps && !gst_caps_is_empty(caps));
        QVERIFY(gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw"));
        caps = gst_caps_fixate(caps);
        const GstStructure *st = gst_caps_get_structure(caps, 0);
        gint w = 0, h = 0, n = 0, d = 0;
        gst_structure_get_int(st, "width", &w);
        gst_structure_get_int(st, "height", &h);
        gst_structure_get_fraction(st, "framerate", &n, &d);
        gst_caps_unref(caps);
        gst_object_unref(pipeline);
        if (fixated.isEmpty())
            QVERIFY2(w <= 1 && h <= 1, qPrintable(QStringLiteral("%1x%2").arg(w).arg(h)));
        else
            QCOMPARE(QStringLiteral("%1x%2@%3/%4").arg(w).arg(h).arg(n).arg(d), fixated);
    }

    // One decoder up to the sizes jpegdec keeps up with; more for 4K where there are cores.
    void jpegDecodersFollowFrameSize()
    {
        QCOMPARE(media::JpegDecodersFor(640, 480, 30, 1), 1);
        QCOMPARE(media::JpegDecodersFor(1920, 1080, 30, 1), 1);
        QCOMPARE(media::JpegDecodersFor(2560, 1440, 30, 1), 1);
        const int cores = int(g_get_num_processors());
        QCOMPARE(media::JpegDecodersFor(3840, 2160, 30, 1), std::min(3, cores));
        QCOMPARE(media::JpegDecodersFor(3840, 2160, 0, 1), 1); // no rate: nothing to size by
    }
};

QTEST_GUILESS_MAIN(TestWmvEncoder)
#include "tst_wmv_encoder.moc"
