// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Reads a written media file back with GStreamer's discoverer, and decodes it to count frames.

#include <QString>

typedef struct _GstElement GstElement;

namespace testapp {

// Waits on the pipeline's bus for the end of the stream: empty then, else the error's text, or
// `timedOut` when neither came within the time.
QString WaitForEnd(GstElement *pipeline, int timeoutS, const QString &timedOut = QStringLiteral("timed out"));

struct MediaFileInfo {
    bool ok = false;
    QString error;
    double durationS = 0;
    bool seekable = false;
    int videoStreams = 0;
    int audioStreams = 0;
    QString videoCaps; // caps of the first video stream
    QString audioCaps;
    int width = 0;
    int height = 0;
    double fps = 0;
    int sampleRate = 0;
    int channels = 0;
};

MediaFileInfo Discover(const QString &path, int timeoutS = 10);

struct DecodeResult {
    bool ok = false;
    QString error;
    int videoFrames = 0;
    int audioBuffers = 0;
    double firstVideoPtsS = -1; // running time of the first decoded frame
    double firstAudioPtsS = -1;
    double lastVideoPtsS = -1;
};
// Decodes the whole file (uridecodebin into counting sinks, as fast as possible).
DecodeResult DecodeAll(const QString &path, int timeoutS = 60);

} // namespace testapp
