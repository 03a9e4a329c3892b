// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Drives the main window through a Start as a user would, for the reliability test, the helper
// that gets killed mid-recording and the long-use runner. Returns results instead of using
// QVERIFY, so that it works outside a Qt Test function too.

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/ListBox.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace drive {

enum class Answer { Record, CancelAtBitrate };

inline void ClickRow(TListBox *list, int row)
{
    if (row < list->count())
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

inline void TypeFileName(QFileDialog *fd, const QString &path)
{
    if (auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    }
}

// Presses Start and answers the video, audio, save and bitrate dialogs in order; returns when the
// Start handler has returned. `inVideoDialog` runs in the video dialog before its rows are clicked.
struct StartOptions {
    Answer answer = Answer::Record;
    std::function<void()> inVideoDialog;
    int videoTypeRow = 0; // the camera's format, as listed in the video dialog
    // The target exists: the overwrite question that follows the save dialog is answered Yes.
    bool replaceExisting = false;
    // Runs with each message box that opens after the bitrate dialog (an error at Start), before
    // it is closed with OK.
    std::function<void(QWidget *)> onErrorBox;
};

inline void Start(const QString &path, const StartOptions &opt = {})
{
    std::vector<std::function<void(QWidget *)>> steps;
    steps.push_back([opt](QWidget *) {
        if (opt.inVideoDialog)
            opt.inVideoDialog();
        ClickRow(F_SelectVideo->LB_VideoDevice, 0);
        ClickRow(F_SelectVideo->LB_VideoMediaType, opt.videoTypeRow);
        F_SelectVideo->B_Ok->click();
    });
    steps.push_back([](QWidget *) {
        ClickRow(F_SelectAudio->LB_AudioDevice, 0);
        ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
        F_SelectAudio->B_Ok->click();
    });
    steps.push_back([path](QWidget *w) {
        if (auto *fd = qobject_cast<QFileDialog *>(w))
            TypeFileName(fd, path);
    });
    if (opt.replaceExisting) {
        steps.push_back([](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                    yes->click();
        });
    }
    steps.push_back([opt](QWidget *) {
        if (opt.answer == Answer::CancelAtBitrate)
            F_Comp->B_Cancel->click();
        else
            F_Comp->B_Ok->click();
    });
    if (opt.onErrorBox) {
        steps.push_back([opt](QWidget *w) {
            opt.onErrorBox(w);
            testapp::AcceptMessage(w);
        });
    }
    testapp::OnModals(std::move(steps));
    F_Main->B_Start->click();
}

// While it lives, every message box that opens is noted and closed with OK.
class Boxes {
public:
    Boxes()
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box == last_)
                return;
            last_ = box;
            texts_ << box->text();
            QPointer<QMessageBox> b(box);
            QTimer::singleShot(0, qApp, [b] {
                if (b)
                    testapp::AcceptMessage(b);
            });
        });
        timer_.start();
    }
    const QStringList &texts() const { return texts_; }

private:
    QTimer timer_;
    QPointer<QMessageBox> last_;
    QStringList texts_;
};

// The main window's two states as its buttons show them: idle (Start enabled, Stop not), and
// recording (the other way round, with the graph active).
inline bool Idle()
{
    return F_Main->B_Start->isEnabled() && !F_Main->B_Stop->isEnabled();
}

inline bool Recording()
{
    return !F_Main->B_Start->isEnabled() && F_Main->B_Stop->isEnabled() && F_Main->FilterGraph1->Active();
}

} // namespace drive
