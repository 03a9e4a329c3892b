// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The video device and media type selection dialog.

#include "controls/Forms.h"

class QLabel;
class QPushButton;
class TListBox;

namespace Ui {
class TF_SelectVideo;
}

class TF_SelectVideo : public TModalForm {
    Q_OBJECT
public:
    explicit TF_SelectVideo(QWidget *parent = nullptr);
    ~TF_SelectVideo() override;

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    TListBox *LB_VideoDevice = nullptr;
    TListBox *LB_VideoMediaType = nullptr;
    QPushButton *B_Ok = nullptr;
    QPushButton *B_Cancel = nullptr;

    void LB_VideoDeviceClick(QObject *Sender);
    void B_OkClick(QObject *Sender);

private:
    Ui::TF_SelectVideo *ui;
};

extern TF_SelectVideo *F_SelectVideo;
