// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/U_SelectVideoDevice.h"

#include "windows/Unit1.h"
#include "controls/Fonts.h"
#include "controls/ListBox.h"
#include "controls/TApplication.h"
#include "ui_U_SelectVideoDevice.h"

#include <QApplication>
#include <QCursor>

TF_SelectVideo *F_SelectVideo = nullptr;

TF_SelectVideo::TF_SelectVideo(QWidget *parent) : TModalForm(parent), ui(new Ui::TF_SelectVideo)
{
    ui->setupUi(this);
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    LB_VideoDevice = ui->LB_VideoDevice;
    LB_VideoMediaType = ui->LB_VideoMediaType;
    B_Ok = ui->B_Ok;
    B_Cancel = ui->B_Cancel;

    SetFontThroughout(this, TahomaFont(11));
    SetFontThroughout(LB_VideoDevice, TahomaFont(13));
    SetFontThroughout(LB_VideoMediaType, TahomaFont(13));
    // Labels size themselves to their text, as laid out from their top left corner.
    Label1->adjustSize();
    Label2->adjustSize();
    setFixedSize(size());

    connect(LB_VideoDevice, &TListBox::Click, this, [this] { Guarded([this] { LB_VideoDeviceClick(LB_VideoDevice); }); });
    BindButton(B_Ok, mrOk, [this] { B_OkClick(B_Ok); });
    BindButton(B_Cancel, mrCancel);
    SetFirstControl(LB_VideoDevice);
}

TF_SelectVideo::~TF_SelectVideo()
{
    delete ui;
}

void TF_SelectVideo::LB_VideoDeviceClick(QObject *)
{
    if (LB_VideoDevice->ItemIndex() < 0)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct RestoreCursor {
        ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
    } restore;
    TListBoxStrings lines(LB_VideoMediaType);
    F_Main->GetVideoMediaTypes(LB_VideoDevice->ItemIndex(), lines);
}

void TF_SelectVideo::B_OkClick(QObject *)
{
    if (LB_VideoDevice->ItemIndex() < 0 || LB_VideoMediaType->ItemIndex() < 0) {
        ShowMessage(QStringLiteral("デバイスと、メディアタイプを選択してください。"));
        ModalResult = mrNone;
    }
}
