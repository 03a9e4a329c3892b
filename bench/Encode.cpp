// SPDX-License-Identifier: GPL-2.0-or-later
#include "Encode.h"

#include "Pipeline.h"
#include "media/detail/AsfWriterBin.h"

#include <gst/gst.h>

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <stdexcept>

namespace bench {

namespace {

// Raw I420 frames of a moving test picture, written once and read by both encoders.
QString MakeRawFrames(const Size &s, int frames, const QString &dir)
{
    const QString path = QStringLiteral("%1/raw-%2-%3.yuv").arg(dir, s.text()).arg(frames);
    if (QFile::exists(path) && QFileInfo(path).size() == qint64(s.w) * s.h * 3 / 2 * frames)
        return path;
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *src = Make("videotestsrc");
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte");
    g_object_set(src, "num-buffers", frames, "horizontal-speed", std::max(s.w / 160, 2), nullptr);
    GstElement *caps = CapsFilter(QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1")
                                      .arg(s.w).arg(s.h).arg(kFps).toStdString());
    GstElement *sink = Make("filesink");
    g_object_set(sink, "location", path.toUtf8().constData(), nullptr);
    gst_bin_add_many(GST_BIN(p), src, caps, sink, nullptr);
    Link(src, caps);
    Link(caps, sink);
    const bool ok = RunToEos(p, 120 * GST_SECOND);
    gst_object_unref(p);
    if (!ok)
        throw std::runtime_error("could not write the raw frames");
    return path;
}

// The live camera's JPEG frames at that size ("<w>x<h>-NNN.jpg" in `dir`), decoded in their loop to
// `frames` raw I420 frames.
QString MakeRawFramesFromJpegs(const Size &s, int frames, const QString &dir, const QString &outdir)
{
    const QString path = QStringLiteral("%1/raw-jpeg-%2-%3.yuv").arg(outdir, s.text()).arg(frames);
    GstElement *p = gst_pipeline_new(nullptr);
    GstElement *src = Make("multifilesrc");
    const QString pattern = QStringLiteral("%1/%2-%03d.jpg").arg(dir, s.text());
    g_object_set(src, "location", pattern.toUtf8().constData(), "loop", TRUE, "num-buffers", frames, nullptr);
    GstElement *jpegCaps = CapsFilter("image/jpeg,framerate=30/1");
    GstElement *dec = Make("jpegdec");
    GstElement *convert = Make("videoconvert");
    GstElement *caps = CapsFilter(QStringLiteral("video/x-raw,format=I420,width=%1,height=%2")
                                      .arg(s.w).arg(s.h).toStdString());
    GstElement *sink = Make("filesink");
    g_object_set(sink, "location", path.toUtf8().constData(), nullptr);
    gst_bin_add_many(GST_BIN(p), src, jpegCaps, dec, convert, caps, sink, nullptr);
    Link(src, jpegCaps);
    Link(jpegCaps, dec);
    Link(dec, convert);
    Link(convert, caps);
    Link(caps, sink);
    const bool ok = RunToEos(p, 300 * GST_SECOND);
    gst_object_unref(p);
    if (!ok || QFileInfo(path).size() != qint64(s.w) * s.h * 3 / 2 * frames)
        throw std::runtime_error("could not decode the JPEG frames at " + s.text().toStdString());
    return path;
}

WMProfileSettings ProfileAt(const Size &s, int quality)
{
    return quality < 0 ? RecordingProfileSettings(s) : RecordingProfileSettings(s, quality);
}

// ffmpeg on the same raw frames with the same codecs and the bitrates the writer really uses.
QStringList FfmpegArgs(const Size &s, const QString &raw, int frames, const QString &out, int quality)
{
    media::AsfWriterBin clamp; // applies WMA's bitrate floor, as a recording does
    clamp.configure(ProfileAt(s, quality));
    const WMProfileSettings used = clamp.profile();
    const double seconds = double(frames) / kFps;
    return {"-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", s.text(),
            "-r", QString::number(kFps), "-i", raw,
            "-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:sample_rate=16000:duration=%1").arg(seconds),
            "-c:v", "wmv2", "-b:v", QString::number(used.VideoBitrate), "-g", QString::number(kFps),
            "-c:a", "wmav2", "-b:a", QString::number(used.AudioBitrate), "-ar", "16000", "-ac", "1",
            "-t", QString::number(seconds), out};
}

} // namespace

void EncodeWithWriter(const Size &s, const QString &raw, int frames, const QString &out, int quality)
{
    GstElement *p = gst_pipeline_new(nullptr);
    media::AsfWriterBin writer;
    writer.configure(ProfileAt(s, quality));
    writer.setFileName(out.toStdString());
    GstElement *file = Make("filesrc");
    g_object_set(file, "location", raw.toUtf8().constData(), nullptr);
    GstElement *parse = Make("rawvideoparse");
    g_object_set(parse, "width", s.w, "height", s.h, nullptr);
    gst_util_set_object_arg(G_OBJECT(parse), "format", "i420");
    gst_util_set_object_arg(G_OBJECT(parse), "framerate", "30/1");
    GstElement *asrc = Make("audiotestsrc");
    const int samplesPerBuffer = 320;
    g_object_set(asrc, "freq", 440.0, "volume", 0.3, "samplesperbuffer", samplesPerBuffer, "num-buffers",
                 frames * 16000 / kFps / samplesPerBuffer, nullptr);
    GstElement *acaps = CapsFilter("audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1");
    gst_bin_add_many(GST_BIN(p), file, parse, asrc, acaps, writer.element(), nullptr);
    Link(file, parse);
    LinkToPad(parse, writer.requestVideoPad());
    Link(asrc, acaps);
    LinkToPad(acaps, writer.requestAudioPad());
    const bool ok = RunToEos(p, 600 * GST_SECOND);
    const guint64 muxed = writer.videoFramesMuxed();
    gst_object_unref(p);
    if (!ok || muxed != guint64(frames))
        throw std::runtime_error("the writer encoded " + std::to_string(muxed) + " of " + std::to_string(frames));
}

void CompareEncoding(const std::vector<Size> &sizes, int frames, int pairs, const QString &outdir, const QString &self,
                     const EncodeInput &input)
{
    for (const Size &s : sizes) {
        const QString raw = input.jpegDir.isEmpty() ? MakeRawFrames(s, frames, outdir)
                                                    : MakeRawFramesFromJpegs(s, frames, input.jpegDir, outdir);
        const QString ours = outdir + "/enc-writer-" + s.text() + ".wmv";
        const QString theirs = outdir + "/enc-ffmpeg-" + s.text() + ".wmv";
        QStringList oursArgs = {"encode-one", "--size", s.text(), "--raw", raw, "--frames",
                                QString::number(frames), "--file", ours};
        if (input.quality >= 0)
            oursArgs << "--quality" << QString::number(input.quality);
        for (int rep = 0; rep < pairs; ++rep) {
            // One CPU-time sample of either side varies by more than the difference looked for;
            // pairs with the order swapped each time let the report take a median.
            double writerCpu = 0, ffmpegCpu = 0;
            if (rep % 2 == 0) {
                writerCpu = RunChildCpuSeconds(self, oursArgs);
                ffmpegCpu = RunChildCpuSeconds(QStringLiteral("ffmpeg"), FfmpegArgs(s, raw, frames, theirs, input.quality));
            } else {
                ffmpegCpu = RunChildCpuSeconds(QStringLiteral("ffmpeg"), FfmpegArgs(s, raw, frames, theirs, input.quality));
                writerCpu = RunChildCpuSeconds(self, oursArgs);
            }
            QTextStream(stdout) << "ENC size=" << s.text() << " rep=" << rep << " frames=" << frames
                                << " picture=" << (input.jpegDir.isEmpty() ? "test" : "camera-jpeg")
                                << " quality=" << (input.quality >= 0 ? input.quality : kQuality)
                                << " writer_process_cpu_s=" << writerCpu << " ffmpeg_process_cpu_s=" << ffmpegCpu
                                << " writer_bytes=" << QFileInfo(ours).size()
                                << " ffmpeg_bytes=" << QFileInfo(theirs).size()
                                << " ratio=" << ffmpegCpu / writerCpu << "\n";
        }
        QFile::remove(raw);
    }
}

} // namespace bench
