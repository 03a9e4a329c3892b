#include "TApplication.h"

#include <QMessageBox>
#include <QPushButton>

namespace {
QString g_title = QStringLiteral("Tessaline");
}

QString ApplicationTitle()
{
    return g_title;
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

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
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowException(e);
    } catch (...) {
        ShowException(QStringLiteral("Unknown error"));
    }
    return false;
}

void TApplication::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::ShowException(const std::exception &e)
{
    ShowException(QString::fromUtf8(e.what()));
}

void TApplication::ShowException(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("TessalineErrorBox"));
    box.exec();
}

void ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("TessalineMessageBox"));
    box.exec();
}
