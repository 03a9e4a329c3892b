// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
#include <QFont>
#include <QStringList>
#include <QWidget>

// Tahoma at a character height in pixels; a CJK-capable sans stands in where Tahoma is missing.
inline QFont TahomaFont(int pixelHeight)
{
    QFont f;
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK")});
    f.setPixelSize(pixelHeight);
    return f;
}

// Gives the widget and every control inside it the font explicitly. Inheriting it is not enough: a
// style sheet resolves a control's font when the control is polished, and one polished before its
// window got the font keeps the application's default for good.
inline void SetFontThroughout(QWidget *widget, const QFont &font)
{
    widget->setFont(font);
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->setFont(font);
}
