// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A list of strings to fill, as the catalog methods take it: the lines of a list box, or a plain
// string list in tests.

#include <QListWidget>
#include <QString>
#include <QStringList>

class TStrings {
public:
    virtual ~TStrings() = default;
    virtual void Clear() = 0;
    virtual void Add(const QString &line) = 0;
    virtual int Count() const = 0;
    virtual QString Strings(int i) const = 0;
};

// The lines of a list box. Clearing removes the selection with the lines.
class TListBoxStrings : public TStrings {
public:
    explicit TListBoxStrings(QListWidget *list) : list_(list) {}
    void Clear() override
    {
        list_->clear();
        list_->setCurrentRow(-1);
    }
    void Add(const QString &line) override { list_->addItem(line); }
    int Count() const override { return list_->count(); }
    QString Strings(int i) const override { return list_->item(i)->text(); }

private:
    QListWidget *list_;
};

class TStringList : public TStrings {
public:
    void Clear() override { lines.clear(); }
    void Add(const QString &line) override { lines.append(line); }
    int Count() const override { return int(lines.size()); }
    QString Strings(int i) const override { return lines.at(i); }
    QStringList lines;
};
