// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The bitrate dialog: the video and audio quality sliders, each with the bitrate its position gives.

#include "controls/Forms.h"

#include <cstdint>

class QLabel;
class QPushButton;
class QSlider;

namespace Ui {
class TF_Comp;
}

class TF_Comp : public TModalForm {
    Q_OBJECT
public:
    explicit TF_Comp(QWidget *parent = nullptr);
    ~TF_Comp() override;

    QPushButton *B_Ok = nullptr;
    QPushButton *B_Cancel = nullptr;
    QSlider *TB_VideoComp = nullptr;
    QSlider *TB_AudioComp = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *LB_Video = nullptr;
    QLabel *LB_Audio = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;

    // Frame size for the video bitrate, set by the caller before each showing; the height may be
    // negative (a top-down frame).
    int32_t ww = 0;
    int32_t hh = 0;

    void B_OkClick(QObject *Sender);
    void TB_VideoCompChange(QObject *Sender);
    void TB_AudioCompChange(QObject *Sender);

    void ShowAudioBitrate();
    void ShowVideoBitrate();

private:
    Ui::TF_Comp *ui;
};

extern TF_Comp *F_Comp;
