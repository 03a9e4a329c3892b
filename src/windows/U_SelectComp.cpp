// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/U_SelectComp.h"

#include "controls/Fonts.h"
#include "controls/TApplication.h"
#include "logic/Bitrate.h"
#include "ui_U_SelectComp.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>

TF_Comp *F_Comp = nullptr;

TF_Comp::TF_Comp(QWidget *parent) : TModalForm(parent), ui(new Ui::TF_Comp)
{
    ui->setupUi(this);
    B_Ok = ui->B_Ok;
    B_Cancel = ui->B_Cancel;
    TB_VideoComp = ui->TB_VideoComp;
    TB_AudioComp = ui->TB_AudioComp;
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    LB_Video = ui->LB_Video;
    LB_Audio = ui->LB_Audio;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    Label5 = ui->Label5;
    Label6 = ui->Label6;

    SetFontThroughout(this, TahomaFont(11));
    Label1->setFont(TahomaFont(13));
    Label2->setFont(TahomaFont(13));
    // Captions were laid out for Tahoma; where a wider fallback font draws them, the label grows
    // from its corner so that the text is not cut off.
    for (QLabel *label : {Label1, Label2, Label3, Label4, Label5, Label6, LB_Video, LB_Audio})
        label->resize(label->size().expandedTo(label->sizeHint()));
    // A grown end caption reaches into its slider's box; keep the caption on top.
    for (QLabel *label : {Label3, Label4, Label5, Label6})
        label->raise();
    setFixedSize(437, 245);

    connect(TB_VideoComp, &QSlider::valueChanged, this, [this] { Guarded([this] { TB_VideoCompChange(TB_VideoComp); }); });
    connect(TB_AudioComp, &QSlider::valueChanged, this, [this] { Guarded([this] { TB_AudioCompChange(TB_AudioComp); }); });
    BindButton(B_Ok, mrOk, [this] { B_OkClick(B_Ok); });
    BindButton(B_Cancel, mrCancel);
    SetFirstControl(B_Ok);
}

TF_Comp::~TF_Comp()
{
    delete ui;
}

void TF_Comp::B_OkClick(QObject *)
{
    // The button's modal result alone closes the dialog.
}

void TF_Comp::TB_VideoCompChange(QObject *)
{
    ShowVideoBitrate();
}

void TF_Comp::TB_AudioCompChange(QObject *)
{
    ShowAudioBitrate();
}

void TF_Comp::ShowAudioBitrate()
{
    LB_Audio->setText(BitrateDisplayText(AudioBitrate(TB_AudioComp->value()), BitrateLocale()));
    LB_Audio->adjustSize();
}

void TF_Comp::ShowVideoBitrate()
{
    LB_Video->setText(BitrateDisplayText(VideoBitrate(TB_VideoComp->value(), ww, hh), BitrateLocale()));
    LB_Video->adjustSize();
}
