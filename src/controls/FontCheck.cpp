// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/FontCheck.h"

#include "controls/TApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QSet>
#include <QWidget>

namespace {
void AddUncovered(const QString &text, const QFont &font, QString &missing, QSet<char32_t> &seen)
{
    if (text.isEmpty())
        return;
    const QFontMetrics metrics(font);
    for (const char32_t c : text.toUcs4()) {
        if (c <= 0x20 || seen.contains(c))
            continue;
        seen.insert(c);
        // inFontUcs4 asks the font as the toolkit draws it, fallback fonts included.
        if (!metrics.inFontUcs4(c))
            missing += QString::fromUcs4(&c, 1);
    }
}
} // namespace

QString CharactersWithoutFont(const QList<QWidget *> &windows)
{
    QString missing;
    QSet<char32_t> seen;
    for (QWidget *window : windows) {
        if (!window)
            continue;
        AddUncovered(window->windowTitle(), window->font(), missing, seen);
        QList<QWidget *> widgets = window->findChildren<QWidget *>();
        widgets.prepend(window);
        for (QWidget *w : widgets) {
            if (auto *label = qobject_cast<QLabel *>(w))
                AddUncovered(label->text(), label->font(), missing, seen);
            else if (auto *button = qobject_cast<QAbstractButton *>(w))
                AddUncovered(button->text(), button->font(), missing, seen);
            else if (auto *list = qobject_cast<QListWidget *>(w))
                for (int i = 0; i < list->count(); ++i)
                    AddUncovered(list->item(i)->text(), list->font(), missing, seen);
        }
    }
    return missing;
}

QString NoFontText(const QString &missingCharacters)
{
    return QStringLiteral(
               "No installed font has the Japanese characters of Tessaline's windows, so their texts "
               "show as empty boxes.\n"
               "Install a Japanese font, then start Tessaline again:\n"
               "    sudo apt-get install fonts-noto-cjk\n"
               "(or fonts-ipafont-gothic, fonts-vlgothic; on other systems any font with Japanese).\n"
               "\n"
               "Tessaline のウィンドウの日本語を表示できるフォントがインストールされていません。\n"
               "日本語のフォント (fonts-noto-cjk など) をインストールしてから、もう一度起動してください。")
        + (missingCharacters.isEmpty() ? QString()
                                       : QStringLiteral("\n\nCharacters without a font: %1").arg(missingCharacters.left(40)));
}

void ShowNoFontBox()
{
    // Without the characters themselves: here they would be boxes too.
    QMessageBox box(QMessageBox::Warning, ApplicationTitle(), NoFontText(QString()), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("TessalineNoFontBox"));
    // The toolkit's own default: whatever font the system has, it draws Latin letters.
    box.setFont(QApplication::font());
    box.exec();
}
