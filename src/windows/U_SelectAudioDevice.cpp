// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/U_SelectAudioDevice.h"

#include "windows/Unit1.h"
#include "controls/Fonts.h"
#include "controls/ListBox.h"
#include "controls/TApplication.h"
#include "ui_U_SelectAudioDevice.h"

#include <QApplication>
#include <QCursor>

TF_SelectAudio *F_SelectAudio = nullptr;

TF_SelectAudio::TF_SelectAudio(QWidget *parent) : TModalForm(parent), ui(new Ui::TF_SelectAudio)
{
    ui->setupUi(this);
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    LB_AudioDevice = ui->LB_AudioDevice;
    LB_AudioMediaType = ui->LB_AudioMediaType;
    B_Ok = ui->B_Ok;
    B_Cancel = ui->B_Cancel;

    SetFontThroughout(this, TahomaFont(11));
    SetFontThroughout(LB_AudioDevice, TahomaFont(13));
    SetFontThroughout(LB_AudioMediaType, TahomaFont(13));
    // Labels size themselves to their text, as laid out from their top left corner.
    Label1->adjustSize();
    Label2->adjustSize();
    setFixedSize(size());

    connect(LB_AudioDevice, &TListBox::Click, this, [this] { Guarded([this] { LB_AudioDeviceClick(LB_AudioDevice); }); });
    BindButton(B_Ok, mrOk, [this] { B_OkClick(B_Ok); });
    BindButton(B_Cancel, mrCancel);
    SetFirstControl(LB_AudioDevice);
}

TF_SelectAudio::~TF_SelectAudio()
{
    delete ui;
}

void TF_SelectAudio::LB_AudioDeviceClick(QObject *)
{
    if (LB_AudioDevice->ItemIndex() < 0)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct RestoreCursor {
        ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
    } restore;
    TListBoxStrings lines(LB_AudioMediaType);
    F_Main->GetAudioMediaTypes(LB_AudioDevice->ItemIndex(), lines);
}

void TF_SelectAudio::B_OkClick(QObject *)
{
    if (LB_AudioDevice->ItemIndex() < 0 || LB_AudioMediaType->ItemIndex() < 0) {
        ShowMessage(QStringLiteral("デバイスと、メディアタイプを選択してください。"));
        ModalResult = mrNone;
    }
}
