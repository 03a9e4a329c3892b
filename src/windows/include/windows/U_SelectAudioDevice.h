// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The audio device and media type selection dialog.

#include "controls/Forms.h"

class QLabel;
class QPushButton;
class TListBox;

namespace Ui {
class TF_SelectAudio;
}

class TF_SelectAudio : public TModalForm {
    Q_OBJECT
public:
    explicit TF_SelectAudio(QWidget *parent = nullptr);
    ~TF_SelectAudio() override;

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    TListBox *LB_AudioDevice = nullptr;
    TListBox *LB_AudioMediaType = nullptr;
    QPushButton *B_Ok = nullptr;
    QPushButton *B_Cancel = nullptr;

    void LB_AudioDeviceClick(QObject *Sender);
    void B_OkClick(QObject *Sender);

private:
    Ui::TF_SelectAudio *ui;
};

extern TF_SelectAudio *F_SelectAudio;
