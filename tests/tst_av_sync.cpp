// SPDX-License-Identifier: GPL-2.0-or-later
// Picture and sound in step: a flash and a beep made at the same instant are written by the
// writer and read back by ffmpeg, which must find them together (within 20 ms), at each of the
// profile's sample rates.

#include "Discover.h"
#include "TestApp.h"

#include "media/detail/AsfWriterBin.h"
#include "records/ProfileManager.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <gst/gst.h>

#include <cmath>
#include <cstring>

using media::AsfWriterBin;

namespace {

constexpr GstClockTime kFlashAt = GST_SECOND;
constexpr GstClockTime kFlashFor = 200 * GST_MSECOND;

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qFatal("missing element %s", factory);
    return e;
}

bool inFlash(GstClockTime t)
{
    return t >= kFlashAt && t < kFlashAt + kFlashFor;
}

// Frames from kFlashAt on are white for kFlashFor (the luma plane of I420 at its brightest).
GstPadProbeReturn paintFlash(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = b;
    GstMapInfo map;
    if (inFlash(GST_BUFFER_PTS(b)) && gst_buffer_map(b, &map, GST_MAP_WRITE)) {
        memset(map.data, 235, map.size * 2 / 3);
        gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
}

// Samples from kFlashAt on carry a loud square wave for kFlashFor (S16LE, interleaved).
struct Beep {
    int rate;
    int channels;
};
GstPadProbeReturn paintBeep(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const Beep *beep = static_cast<const Beep *>(data);
    GstBuffer *b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = b;
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;
    auto *s = reinterpret_cast<gint16 *>(map.data);
    const gsize frames = map.size / (2 * gsize(beep->channels));
    for (gsize i = 0; i < frames; ++i) {
        const GstClockTime t = GST_BUFFER_PTS(b) + gst_util_uint64_scale_int(GST_SECOND, int(i), beep->rate);
        const gint16 v = inFlash(t) ? ((i / 20) % 2 ? 20000 : -20000) : 0;
        for (int c = 0; c < beep->channels; ++c)
            s[i * gsize(beep->channels) + gsize(c)] = v;
    }
    gst_buffer_unmap(b, &map);
    return GST_PAD_PROBE_OK;
}

QString run(const QString &program, const QStringList &args, bool stderrOut)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return {};
    return QString::fromUtf8(stderrOut ? p.readAllStandardError() : p.readAllStandardOutput());
}

// When the picture first turns white, by ffmpeg's reading of the file.
double flashSeenAtS(const QString &file)
{
    const QString out = run(QStringLiteral("ffprobe"),
                            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                             QStringLiteral("-i"), QStringLiteral("movie=%1,signalstats").arg(file),
                             QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time:frame_tags=lavfi.signalstats.YAVG"),
                             QStringLiteral("-of"), QStringLiteral("csv=p=0")},
                            false);
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(','));
        if (f.size() == 2 && f[1].toDouble() > 150)
            return f[0].toDouble();
    }
    return -1;
}

// When the sound first turns loud, by ffmpeg's reading of the file. The codec spreads a little of
// a sudden sound ahead of it (pre-echo, some 25 dB down); a level well above that marks the beep.
double beepHeardAtS(const QString &file)
{
    const QString err = run(QStringLiteral("ffmpeg"),
                            {QStringLiteral("-v"), QStringLiteral("info"), QStringLiteral("-nostdin"), QStringLiteral("-i"), file,
                             QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-af"),
                             QStringLiteral("silencedetect=n=-12dB:d=0.1"), QStringLiteral("-f"), QStringLiteral("null"),
                             QStringLiteral("-")},
                            true);
    static const QRegularExpression re(QStringLiteral("silence_end: ([0-9.]+)"));
    const QRegularExpressionMatch m = re.match(err);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

} // namespace

class TestAvSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        testapp::InitMedia();
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("needs ffmpeg and ffprobe");
    }

    void flashAndBeepTogether_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("48 kHz") << 48000;
        QTest::newRow("44.1 kHz") << 44100;
        QTest::newRow("22.05 kHz") << 22050;
        QTest::newRow("16 kHz") << 16000;
    }
    void flashAndBeepTogether()
    {
        QFETCH(int, rate);
        const QString file = testapp::TempDir(QStringLiteral("sync")) + QStringLiteral("/sync.wmv");
        auto manager = WMCreateProfileManager();
        auto loaded = manager->LoadProfileByID(WMProfile_V80_255VideoPDA);
        QVERIFY(loaded);
        WMProfileSettings profile = loaded->Settings();
        profile.Width = 320;
        profile.Height = 240;
        profile.AudioSampleRate = rate;
        profile.AudioChannels = 1;

        GstElement *pipeline = gst_pipeline_new(nullptr);
        AsfWriterBin writer;
        writer.configure(profile);
        writer.setFileName(file.toStdString());
        gst_bin_add(GST_BIN(pipeline), writer.element());

        GstElement *vsrc = make("videotestsrc");
        g_object_set(vsrc, "num-buffers", 75, nullptr);
        gst_util_set_object_arg(G_OBJECT(vsrc), "pattern", "black");
        GstElement *vcaps = make("capsfilter");
        GstCaps *vc = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, 320,
                                          "height", G_TYPE_INT, 240, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
        g_object_set(vcaps, "caps", vc, nullptr);
        gst_caps_unref(vc);
        GstElement *asrc = make("audiotestsrc");
        g_object_set(asrc, "num-buffers", 125, "samplesperbuffer", rate / 50, nullptr);
        GstElement *acaps = make("capsfilter");
        GstCaps *ac = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, rate,
                                          "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING, "interleaved", nullptr);
        g_object_set(acaps, "caps", ac, nullptr);
        gst_caps_unref(ac);
        gst_bin_add_many(GST_BIN(pipeline), vsrc, vcaps, asrc, acaps, nullptr);
        QVERIFY(gst_element_link(vsrc, vcaps));
        QVERIFY(gst_element_link(asrc, acaps));
        Beep beep{rate, 1};
        {
            GstPad *p = gst_element_get_static_pad(vcaps, "src");
            gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, paintFlash, nullptr, nullptr);
            QCOMPARE(gst_pad_link(p, writer.requestVideoPad()), GST_PAD_LINK_OK);
            gst_object_unref(p);
            p = gst_element_get_static_pad(acaps, "src");
            gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, paintBeep, &beep, nullptr);
            QCOMPARE(gst_pad_link(p, writer.requestAudioPad()), GST_PAD_LINK_OK);
            gst_object_unref(p);
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        const QString end = testapp::WaitForEnd(pipeline, 60);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        QVERIFY2(end.isEmpty(), qPrintable(end));

        const double flash = flashSeenAtS(file);
        const double beepAt = beepHeardAtS(file);
        QVERIFY2(flash > 0 && beepAt > 0, qPrintable(QStringLiteral("flash %1 s, beep %2 s").arg(flash).arg(beepAt)));
        const double offsetMs = (beepAt - flash) * 1000.0;
        qInfo("%d Hz: flash at %.3f s, beep at %.3f s: sound %+.1f ms", rate, flash, beepAt, offsetMs);
        QVERIFY2(std::abs(offsetMs) <= 20, qPrintable(QString::number(offsetMs)));
    }
};

TESSALINE_TEST_MAIN(TestAvSync)
#include "tst_av_sync.moc"
