#pragma once
// A list box: one selected line at most, lines in the order added, no selection until the user
// makes one. Click() fires whenever the user selects a line, with the mouse or the keyboard, and
// when a selected line is clicked again.

#include <QListWidget>

class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget *parent = nullptr);

    // The selected line, or -1.
    int ItemIndex() const;
    void SetItemIndex(int i);

signals:
    void Click();

protected:
    void focusInEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool selectionJustChanged_ = false;
};
