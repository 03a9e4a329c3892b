// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The application object: the one place where an error that escapes an event handler is caught and
// shown in the default error box, so that the program keeps running.

#include <QApplication>
#include <QString>
#include <exception>
#include <utility>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);

    QString Title() const;
    void SetTitle(const QString &title);

    // Backstop: no exception ever crosses Qt's event loop.
    bool notify(QObject *receiver, QEvent *event) override;

    // Handles the messages already waiting, then returns.
    static void ProcessMessages();

    // The default error box: a critical box captioned with the application title and the text:
    // the error's text as the windows word it (SetErrorText), its own text until they do.
    static void ShowException(const std::exception &e);
    static void SetErrorText(QString (*errorText)(const std::exception &));
    static void ShowException(const QString &text);
};

// The plain modal message box: caption "Tessaline", one OK button.
void ShowMessage(const QString &text);

// Runs an event handler; an error that escapes it ends the handler and is shown in the default
// error box. Every event binding of every window goes through this.
template <class F>
void Guarded(F &&handler)
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception &e) {
        TApplication::ShowException(e);
    } catch (...) {
        TApplication::ShowException(QStringLiteral("不明なエラーが起きました。"));
    }
}

// The application title used as caption of message boxes and the default error box.
QString ApplicationTitle();
