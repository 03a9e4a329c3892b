#include "ListBox.h"

#include <QItemSelectionModel>

TListBox::TListBox(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        selectionJustChanged_ = true;
        if (ItemIndex() >= 0)
            emit Click();
    });
    connect(this, &QListWidget::itemClicked, this, [this] {
        // A press that changed the selection has already fired; a click on the line that was
        // already selected fires here.
        if (!selectionJustChanged_ && ItemIndex() >= 0)
            emit Click();
        selectionJustChanged_ = false;
    });
}

int TListBox::ItemIndex() const
{
    const QList<QListWidgetItem *> items = selectedItems();
    return items.isEmpty() ? -1 : row(items.first());
}

void TListBox::SetItemIndex(int i)
{
    if (i < 0 || i >= count()) {
        clearSelection();
        selectionModel()->clearCurrentIndex();
    } else {
        setCurrentRow(i, QItemSelectionModel::ClearAndSelect);
    }
}

void TListBox::mousePressEvent(QMouseEvent *event)
{
    selectionJustChanged_ = false;
    QListWidget::mousePressEvent(event);
}

void TListBox::focusInEvent(QFocusEvent *event)
{
    const bool hadCurrent = currentIndex().isValid();
    QListWidget::focusInEvent(event);
    // Qt makes the first line current on focus; without a selection that would make the first
    // arrow key skip it.
    if (!hadCurrent && ItemIndex() < 0)
        selectionModel()->clearCurrentIndex();
}
