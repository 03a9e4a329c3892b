// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/Forms.h"

#include "controls/TApplication.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPushButton>

TModalForm::TModalForm(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setModal(true);
}

int TModalForm::ShowModal()
{
    ModalResult = mrNone;
    return exec();
}

void TModalForm::reject()
{
    ModalResult = mrCancel;
    done(mrCancel);
}

void TModalForm::BindButton(QAbstractButton *button, int modalResult, std::function<void()> handler)
{
    if (auto *push = qobject_cast<QPushButton *>(button)) {
        push->setAutoDefault(false);
        push->setDefault(false);
    }
    connect(button, &QAbstractButton::clicked, this, [this, modalResult, handler] {
        ModalResult = modalResult;
        if (handler)
            Guarded(handler);
        if (ModalResult != mrNone)
            done(ModalResult);
    });
}

void TModalForm::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept(); // no default or cancel button
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void TModalForm::showEvent(QShowEvent *event)
{
    // Whatever had focus when the dialog last closed (often a list emptied since) does not keep it.
    if (firstControl_)
        firstControl_->setFocus(Qt::TabFocusReason);
    QDialog::showEvent(event);
}
