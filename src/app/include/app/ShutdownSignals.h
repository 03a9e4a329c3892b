// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Ends a running recording properly when the session ends the program: SIGTERM, SIGINT and SIGHUP
// (logout, shutdown, a terminal closed), a lost display connection (the toolkit exits the process),
// and on Windows console close/logoff/shutdown events and WM_ENDSESSION.

class TFilterGraph;

namespace shutdown {

// The window that records, as ending the program reaches it; the main window implements it. One
// that is destroyed is reached no more.
class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    virtual ~Recorder();

    // The graph that records. When the process exits without the event loop's help (the toolkit
    // calls exit() on a broken display connection) it is stopped, which writes the end of the file,
    // and released; bounded by kExitWaitMs, past that the process ends with the file as far as it
    // was written.
    virtual TFilterGraph &RecordingGraph() = 0;
    // Ends a running recording as Stop does; runs on the event loop, once, before the loop quits.
    virtual void EndRecording() = 0;
};

constexpr int kExitWaitMs = 2000;

// Installs the handlers for the recorder; call once the application object exists. A signal ends
// the recording and then quits the loop with exit code 128 + the signal's number. A second signal
// while that runs ends the process at once (the default action is restored by the first).
// SIGXFSZ is ignored, so that a file-size limit fails the write (EFBIG) instead of killing the
// process.
void Install(Recorder &recorder);

// Ignores SIGXFSZ, as Install does: call first thing in main, since the media framework writes its
// plugin registry at start-up and a file-size limit would kill the process there.
void IgnoreFileSizeSignal();

// The signal that asked the program to end, or 0 (for tests and the exit code).
int ReceivedSignal();

} // namespace shutdown
