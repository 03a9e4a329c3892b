// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/ListBox.h"

#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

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

void TListBox::mousePressEvent(QMouseEvent *event)
{
    selectionJustChanged_ = false;
    if (!indexAt(event->position().toPoint()).isValid()) {
        // The blank area below the lines: the list takes focus and keeps its selection.
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex &index, const QEvent *event) const
{
    const QItemSelectionModel::SelectionFlags flags = QListWidget::selectionCommand(index, event);
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    // Ctrl with a click or Space would deselect the line; in a single-selection list box it selects it.
    if (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    return flags;
}

void TListBox::paintEvent(QPaintEvent *event)
{
    QListWidget::paintEvent(event);
    if (!hasFocus())
        return;
    QRect r;
    bool onSelected = false;
    if (currentIndex().isValid()) {
        r = visualRect(currentIndex());
        onSelected = selectionModel()->isSelected(currentIndex());
    } else if (count() > 0) {
        r = visualItemRect(item(0));
    } else {
        r = QRect(0, 0, viewport()->width(), fontMetrics().height() + 2);
    }
    QPainter painter(viewport());
    QPen pen(palette().color(onSelected ? QPalette::HighlightedText : QPalette::Text));
    pen.setStyle(Qt::DotLine);
    painter.setPen(pen);
    painter.drawRect(r.adjusted(0, 0, -1, -1));
}

void TListBox::focusInEvent(QFocusEvent *event)
{
    const bool hadCurrent = currentIndex().isValid();
    QListWidget::focusInEvent(event);
    // Qt makes the first line current on focus; without a selection that would make the first
    // arrow key skip it.
    if (!hadCurrent && ItemIndex() < 0)
        selectionModel()->clearCurrentIndex();
    viewport()->update();
}

void TListBox::focusOutEvent(QFocusEvent *event)
{
    QListWidget::focusOutEvent(event);
    viewport()->update();
}
