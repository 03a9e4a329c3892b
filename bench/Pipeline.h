// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Pieces for the pipelines the benchmark builds itself (the reference recording, the encoder
// comparison): elements that must exist, links that must hold, and the profile a recording uses.

#include "Measure.h"
#include "media/virtual/VirtualDevices.h"
#include "records/ProfileManager.h"

#include <gst/gst.h>

#include <string>

namespace bench {

// Where the bitrate sliders start.
constexpr int kQuality = 8;

// The element of that factory; throws when it is not installed.
GstElement *Make(const char *factory);
// A capsfilter that lets only `caps` through.
GstElement *CapsFilter(const std::string &caps);
// Each throws when the link cannot be made.
void Link(GstElement *a, GstElement *b);
void LinkToPad(GstElement *a, GstPad *sinkPad); // a's "src" pad to a requested writer pad
void LinkTee(GstElement *tee, GstElement *next); // a new branch of the tee to next's "sink" pad

// Waits for end of stream; false on an error (printed) or when `timeout` ns pass first.
bool WaitEos(GstElement *pipeline, GstClockTime timeout);
// Plays the pipeline to its end and back to NULL; false unless it reached end of stream in time.
bool RunToEos(GstElement *pipeline, GstClockTime timeout);

// The settings of the profile a recording of that frame size builds with the video slider at
// `quality` (the audio slider where it starts).
WMProfileSettings RecordingProfileSettings(const Size &s, int quality = kQuality);

// The camera the benchmark records from: the virtual camera with the 2560 x 1440 and 3840 x 2160
// MJPG lines of a 4K webcam besides its own.
virtualdev::DeviceSpec BenchCamera();

// Writes `frames` JPEG frames of the virtual camera's picture at that size (its noisy one when
// `noisy`) into `dir` as "<w>x<h>-NNN.jpg", for the camera to serve as they are
// (TESSALINE_VIRTUAL_CAMERA_JPEG_DIR).
void MakeJpegFrames(const Size &s, int frames, bool noisy, const QString &dir);

} // namespace bench
