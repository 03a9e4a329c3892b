// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Modal dialogs with the modal results 0 (none), 1 (OK) and 2 (Cancel). The close box gives Cancel;
// Esc and Enter have no dialog-wide meaning (no button is the default or the cancel button).

#include <QDialog>

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

class TModalForm : public QDialog {
    Q_OBJECT
public:
    explicit TModalForm(QWidget *parent = nullptr);

    int ShowModal();
    // Set by a button before its click handler runs; a handler may set it back to mrNone to keep
    // the dialog open.
    int ModalResult = mrNone;

    void reject() override;

protected:
    // Wires a button: the result is set, then the handler (guarded) runs, then the dialog closes
    // unless the result was set back to mrNone.
    void BindButton(class QAbstractButton *button, int modalResult, std::function<void()> handler = {});
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // The control that has focus whenever the dialog appears: the first in its tab order.
    void SetFirstControl(QWidget *control) { firstControl_ = control; }

private:
    QWidget *firstControl_ = nullptr;
};
