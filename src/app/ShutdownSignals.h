// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Ends a running recording properly when the session ends the program: SIGTERM, SIGINT and SIGHUP
// (logout, shutdown, a terminal closed), a lost display connection (the toolkit exits the process),
// and on Windows console close/logoff/shutdown events and WM_ENDSESSION.

#include <functional>

namespace shutdown {

struct Handlers {
    // Ends a recording as Stop does; runs on the event loop. Called once, before the loop quits.
    std::function<void()> endRecording;
    // Finishes the file when the process exits without the loop's help (the toolkit calls exit()
    // on a broken display connection). Must not run the event loop. Bounded by kExitWaitMs: past
    // that the process ends with the file as far as it was written.
    std::function<void()> finishAtExit;
};

constexpr int kExitWaitMs = 2000;

// Installs the handlers; call once the application object exists. A signal ends the recording and
// then quits the loop with exit code 128 + the signal's number. A second signal while that runs
// ends the process at once (the default action is restored by the first). SIGXFSZ is ignored, so
// that a file-size limit fails the write (EFBIG) instead of killing the process.
void Install(Handlers handlers);

// Ending the main window's recording: its Stop on the loop, the graph's stop at exit.
Handlers MainWindowHandlers();

// The signal that asked the program to end, or 0 (for tests and the exit code).
int ReceivedSignal();

} // namespace shutdown
