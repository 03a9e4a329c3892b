// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one place where the benchmark drives the program's main window: its listing, Start through
// the four dialogs as a user answers them, and Stop by the Alt+S key. Everything else in the
// benchmark sees the window only through these functions.

#include "Measure.h"

#include <QSize>
#include <QString>

typedef struct _GstElement GstElement;

namespace bench {

// The windows as the program entry creates them, the main window shown; destroyed with the object.
class ProgramWindows {
public:
    ProgramWindows();
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows &) = delete;
    ProgramWindows &operator=(const ProgramWindows &) = delete;

    // Presses Start and answers the dialogs: the camera at `size` (its first listed type of that
    // size), the microphone's first type, `file`, the bitrate sliders where they start. Returns when
    // the recording runs; throws with the messages shown when it does not.
    // `quality`: the video slider's position in the compression dialog.
    void Start(const Size &size, const QString &file, int quality);

    // Makes the main window the one with keyboard focus (a window manager may have moved it away).
    void Focus();

    struct StopTimes {
        double keySent = NAN;   // when the key was sent
        double keySeen = NAN;   // when the application received it
        double handler = NAN;   // when Stop's handler started
        double closed = NAN;    // when it returned: the file is closed
    };
    // Sends Alt+S: a real key event through the X server where there is one (xdotool), otherwise
    // through Qt's key-event path; waits for the Stop handler to return.
    StopTimes StopWithKey(int timeoutMs = 60000);

    // The pipeline of the recording (for counting the camera's frames), the preview area in
    // device pixels and the frames the preview painted.
    GstElement *Pipeline() const;
    QSize PreviewArea() const;
    quint64 FramesPainted() const;

    // Milliseconds the window's own listing of the camera's media types takes, `reps` times.
    std::vector<double> TimeListing(int reps);
};

// Whether Qt runs on an X server (so that keys go through it and painting costs it CPU).
bool OnX11();

} // namespace bench
