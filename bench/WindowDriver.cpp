// SPDX-License-Identifier: GPL-2.0-or-later
#include "WindowDriver.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/ListBox.h"
#include "app/Strings.h"
#include "windows/Windows.h"
#include "media/detail/GraphContext.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

namespace bench {

bool OnX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

namespace {

void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void ClickRow(TListBox *list, int row)
{
    if (row < 0 || row >= list->count())
        throw std::runtime_error("no row " + std::to_string(row) + " in " + list->objectName().toStdString());
    list->scrollToItem(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

int RowWithText(TListBox *list, const QString &text)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == text)
            return i;
    return -1;
}

// The first listed media type of that frame size, as the window's list holds them.
int RowOfSize(const TEnumMediaType &types, const Size &size)
{
    for (int i = 0; i < types.Count(); ++i) {
        const VIDEOINFOHEADER *vih = types.Items(i).AMMediaType.VideoInfo();
        if (vih && vih->bmiHeader.biWidth == size.w && std::abs(vih->bmiHeader.biHeight) == size.h)
            return i;
    }
    return -1;
}

// Answers the modal windows that open, one action each in order, and notes every message box.
class ModalAnswers {
public:
    explicit ModalAnswers(std::vector<std::function<void(QWidget *)>> actions) : actions_(std::move(actions))
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    QStringList messages;
    QString error;
    size_t answered() const { return next_; }

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w == last_)
            return;
        last_ = w;
        QPointer<QWidget> target(w);
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            messages << box->text();
            QTimer::singleShot(0, qApp, [target] {
                if (auto *b = qobject_cast<QMessageBox *>(target.data()))
                    b->accept();
            });
            return;
        }
        if (next_ >= actions_.size())
            return;
        auto action = actions_[next_++];
        QTimer::singleShot(0, qApp, [this, target, action] {
            if (!target)
                return;
            try {
                action(target);
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
                if (auto *d = qobject_cast<QDialog *>(target.data()))
                    d->reject();
            }
        });
    }
    std::vector<std::function<void(QWidget *)>> actions_;
    size_t next_ = 0;
    QPointer<QWidget> last_;
    QTimer timer_;
};

} // namespace

ProgramWindows::ProgramWindows()
{
    CreateApplicationWindows();
    F_Main->show();
    F_Main->raise();
    F_Main->activateWindow();
    QElapsedTimer t;
    t.start();
    while (!F_Main->isVisible() && t.elapsed() < 5000)
        Wait(20);
    Wait(300); // mapped and painted once, the window manager's decorations included
}

ProgramWindows::~ProgramWindows()
{
    DestroyApplicationWindows();
}

void ProgramWindows::Start(const Size &size, const QString &file, int quality)
{
    const QString camera = QString::fromStdString(virtualdev::DefaultCamera().name);
    std::vector<std::function<void(QWidget *)>> steps;
    steps.push_back([camera, size](QWidget *) {
        const int device = RowWithText(F_SelectVideo->LB_VideoDevice, camera);
        if (device < 0)
            throw std::runtime_error("the camera is not listed");
        ClickRow(F_SelectVideo->LB_VideoDevice, device);
        const int type = RowOfSize(*F_Main->VideoMediaTypes, size);
        if (type < 0)
            throw std::runtime_error("the camera lists no " + size.text().toStdString());
        ClickRow(F_SelectVideo->LB_VideoMediaType, type);
        F_SelectVideo->B_Ok->click();
    });
    steps.push_back([](QWidget *) {
        ClickRow(F_SelectAudio->LB_AudioDevice, 0);
        ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
        F_SelectAudio->B_Ok->click();
    });
    steps.push_back([file](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QLineEdit *edit = fd ? fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
        if (!edit)
            throw std::runtime_error("the save dialog has no file name field");
        edit->setText(file);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    steps.push_back([quality](QWidget *) {
        F_Comp->TB_VideoComp->setValue(quality);
        F_Comp->B_Ok->click();
    });
    ModalAnswers answers(std::move(steps));
    F_Main->B_Start->click();
    if (!F_Main->B_Stop->isEnabled() || !answers.error.isEmpty() || !answers.messages.isEmpty())
        throw std::runtime_error("the recording did not start (" + std::to_string(answers.answered()) +
                                 " dialogs answered): " + answers.error.toStdString() + " " +
                                 answers.messages.join(QLatin1String(" / ")).toStdString());
}

void ProgramWindows::Focus()
{
    F_Main->raise();
    F_Main->activateWindow();
    if (OnX11())
        QProcess::execute(QStringLiteral("xdotool"),
                          {"windowactivate", "--sync", QString::number(F_Main->winId())});
    QElapsedTimer t;
    t.start();
    while (QApplication::activeWindow() != F_Main && t.elapsed() < 3000)
        Wait(20);
    if (QApplication::activeWindow() != F_Main)
        throw std::runtime_error("the main window does not get the keyboard focus");
}

namespace {
// Notes when Alt+S reaches the application, before any widget handles it.
class KeyWatch : public QObject {
public:
    double seen = NAN;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (std::isnan(seen) && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
            auto *k = static_cast<QKeyEvent *>(e);
            if (k->key() == Qt::Key_S && (k->modifiers() & Qt::AltModifier))
                seen = Now();
        }
        return false;
    }
};
} // namespace

ProgramWindows::StopTimes ProgramWindows::StopWithKey(int timeoutMs)
{
    StopTimes t;
    KeyWatch watch;
    qApp->installEventFilter(&watch);
    QEventLoop loop;
    // Connected after the window's own handler, so these run when it has returned.
    QMetaObject::Connection c1 = QObject::connect(F_Main->B_Stop, &QPushButton::released, [&t] {
        if (std::isnan(t.handler))
            t.handler = Now();
    });
    QMetaObject::Connection c2 = QObject::connect(F_Main->B_Stop, &QPushButton::clicked, [&t, &loop] {
        t.closed = Now();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QProcess xdotool;
    t.keySent = Now();
    if (OnX11())
        xdotool.start(QStringLiteral("xdotool"), {"key", "alt+s"});
    else
        QTimer::singleShot(0, F_Main, [] { QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier); });
    loop.exec();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    qApp->removeEventFilter(&watch);
    if (OnX11())
        xdotool.waitForFinished(5000);
    t.keySeen = watch.seen;
    if (std::isnan(t.closed))
        throw std::runtime_error("Alt+S did not stop the recording");
    return t;
}

GstElement *ProgramWindows::Pipeline() const
{
    return F_Main->FilterGraph1->Context()->pipeline();
}

QSize ProgramWindows::PreviewArea() const
{
    return F_Main->VideoWindow1->size() * F_Main->VideoWindow1->devicePixelRatio();
}

quint64 ProgramWindows::FramesPainted() const
{
    return F_Main->VideoWindow1->FramesPainted();
}

std::vector<double> ProgramWindows::TimeListing(int reps)
{
    F_Main->GetVideoDevides(F_Main->VideoDevices);
    const QString camera = QString::fromStdString(virtualdev::DefaultCamera().name);
    int index = -1;
    for (int i = 0; i < F_Main->VideoDevices->CountFilters(); ++i)
        if (F_Main->VideoDevices->Filters(i).FriendlyName == camera)
            index = i;
    if (index < 0)
        throw std::runtime_error("the camera is not listed");
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        TStringList lines;
        const double t0 = Now();
        F_Main->GetVideoMediaTypes(index, lines);
        ms.push_back((Now() - t0) * 1000);
        if (lines.Count() == 0)
            throw std::runtime_error("no media types listed");
    }
    return ms;
}

} // namespace bench
