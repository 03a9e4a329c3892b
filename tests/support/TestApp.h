// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Helpers for GUI tests: the four windows as the program entry makes them, the media framework with
// only the virtual devices, and answering modal dialogs as a user would.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace testapp {

// gst_init, the virtual devices registered, every other device provider hidden. Idempotent.
void InitMedia();

// Creates F_Main, F_SelectVideo, F_SelectAudio and F_Comp (in that order), like the program entry.
void CreateWindows();
// Destroys them in the reverse order, and ends the chains of answers (OnModals) still waiting.
void DestroyWindows();
// Closes a modal window that stays open for `afterS` seconds with nobody answering it, counting it
// in ModalTimeouts(), so that a test whose answers went astray fails instead of waiting forever.
void WatchModals(int afterS = 60);

// Calls `action` with the next modal widget that becomes active (polled on the event loop), once.
// A modal that does not appear within the timeout is recorded as a failure in ModalTimeouts().
void OnNextModal(std::function<void(QWidget *)> action, int timeoutMs = 15000);
// Answers a chain of modals, one action per modal, in order.
void OnModals(std::vector<std::function<void(QWidget *)>> actions, int timeoutMs = 15000);
// Ends the chains of answers still waiting, such as an answer to an error box that did not come.
void ForgetModals();
int ModalTimeouts();
void ResetModalTimeouts();

// The text of a message box (QMessageBox) or "" for another widget.
QString MessageText(QWidget *w);
// Clicks the dialog's button that has that object name.
void ClickButton(QWidget *dialog, const char *objectName);
// Closes a message box with OK.
void AcceptMessage(QWidget *w);

// A fresh empty folder for one test's files (under the build tree's test-output when set).
QString TempDir(const QString &name);

// Asks for `w`'s window to be the active one and waits (up to 5 s) until it is. Where a program
// cannot activate its own windows (Wayland: there Qt's qWaitForWindowActive only waits for the
// window to be shown), the compositor gives the keyboard focus itself when the window appears or
// the box above it closes, a moment later; window shortcuts such as Alt+S work only from then on.
bool WaitUntilActive(QWidget *w);

} // namespace testapp

#include "controls/TApplication.h"
#include <QTest>

// Like QTEST_MAIN, with the program's own application object (its error guard included).
#define TESSALINE_TEST_MAIN(TestObject)                                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TApplication app(argc, argv);                                                              \
        app.SetTitle(QStringLiteral("Tessaline"));                                                 \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        testapp::WatchModals();                                                                    \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

namespace testapp {
// The next widget that Tab moves to from w (skipping widgets that take no tab focus).
inline QWidget *NextTabStop(QWidget *w)
{
    for (QWidget *n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain())
        if ((n->focusPolicy() & Qt::TabFocus) && !n->isHidden() && n->window() == w->window())
            return n;
    return nullptr;
}
} // namespace testapp
