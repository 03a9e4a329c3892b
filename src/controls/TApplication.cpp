// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/TApplication.h"

#include "controls/Fonts.h"

#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <QPushButton>

namespace {
QString g_title = QStringLiteral("Tessaline");
QString (*g_errorText)(const std::exception &) = nullptr;

// A focused button takes Enter as it takes Space, whether or not it is a default button; Enter
// has no other, dialog-wide meaning anywhere in the program.
bool ClickedByEnter(QObject *receiver, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    auto *button = qobject_cast<QPushButton *>(receiver);
    if (!button || !button->isEnabled() || !button->isVisible())
        return false;
    if (!key->isAutoRepeat())
        button->click();
    return true;
}
} // namespace

QString ApplicationTitle()
{
    return g_title;
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // The user interface is Japanese: the toolkit's own dialogs (the save dialog, message box
    // buttons) speak it too where its translations are installed.
    auto *qtbase = new QTranslator(this);
    if (qtbase->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qtbase);
}

QString TApplication::Title() const
{
    return g_title;
}

void TApplication::SetTitle(const QString &title)
{
    g_title = title;
    setApplicationDisplayName(QString());
    setApplicationName(title);
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        if (ClickedByEnter(receiver, event))
            return true;
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowException(e);
    } catch (...) {
        ShowException(QStringLiteral("不明なエラーが起きました。"));
    }
    return false;
}

void TApplication::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::SetErrorText(QString (*errorText)(const std::exception &))
{
    g_errorText = errorText;
}

void TApplication::ShowException(const std::exception &e)
{
    ShowException(g_errorText ? g_errorText(e) : QString::fromUtf8(e.what()));
}

void TApplication::ShowException(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("TessalineErrorBox"));
    SetFontThroughout(&box, TahomaFont(11));
    box.exec();
}

void ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("TessalineMessageBox"));
    SetFontThroughout(&box, TahomaFont(11));
    box.exec();
}
