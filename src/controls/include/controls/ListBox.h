// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A list box: one selected line at most, lines in the order added, no selection until the user
// makes one. Click() fires whenever the user selects a line, with the mouse or the keyboard, and
// when a selected line is clicked again. Only emptying or refilling the list removes the
// selection: no click, drag or key takes it away. While focused, the list marks the line the
// arrow keys move from (the first line when none is current) with a dotted frame.

#include <QListWidget>

class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget *parent = nullptr);

    // The selected line, or -1.
    int ItemIndex() const;

signals:
    void Click();

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;

private:
    bool selectionJustChanged_ = false;
};
