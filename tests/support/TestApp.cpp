// SPDX-License-Identifier: GPL-2.0-or-later
#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "windows/Windows.h"
#include "media/MediaInit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#if __has_include("media/virtual/VirtualDevices.h")
#include "media/virtual/VirtualDevices.h"
#define TESSALINE_HAVE_VIRTUAL 1
#endif

namespace testapp {

namespace {
int g_timeouts = 0;
// The chains of answers still waiting for their modals.
std::vector<QPointer<QTimer>> g_chains;
} // namespace

void ForgetModals()
{
    for (const QPointer<QTimer> &t : std::exchange(g_chains, {}))
        delete t.data();
}

void InitMedia()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    int argc = 0;
    char **argv = nullptr;
    media::Initialize(&argc, &argv);
#ifdef TESSALINE_HAVE_VIRTUAL
    virtualdev::Register();
    virtualdev::HideOtherProviders();
    virtualdev::ResetDefaults();
#endif
}

void CreateWindows()
{
    CreateApplicationWindows();
}

void DestroyWindows()
{
    // What one test meant to answer never answers the next test's windows (nor writes into the
    // locals of a test function that has returned).
    ForgetModals();
    DestroyApplicationWindows();
}

void WatchModals(int afterS)
{
    struct Watch {
        QPointer<QWidget> modal;
        QElapsedTimer since;
    };
    auto watch = std::make_shared<Watch>();
    auto *timer = new QTimer(qApp);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, timer, [watch, afterS] {
        QWidget *w = QApplication::activeModalWidget();
        if (w != watch->modal) {
            watch->modal = w;
            watch->since.start();
            return;
        }
        if (!w || watch->since.elapsed() < qint64(afterS) * 1000)
            return;
        ++g_timeouts;
        qWarning("A modal window was left open for %d s, nobody answering it; closed: %s \"%s\" %s", afterS,
                 w->metaObject()->className(), qPrintable(w->windowTitle()), qPrintable(MessageText(w)));
        watch->modal = nullptr;
        if (auto *dialog = qobject_cast<QDialog *>(w))
            dialog->reject();
        else
            w->close();
    });
    timer->start();
}

void OnNextModal(std::function<void(QWidget *)> action, int timeoutMs)
{
    OnModals({std::move(action)}, timeoutMs);
}

void OnModals(std::vector<std::function<void(QWidget *)>> actions, int timeoutMs)
{
    struct State {
        std::vector<std::function<void(QWidget *)>> actions;
        size_t next = 0;
        QPointer<QWidget> last;
        QPointer<QWidget> seen; // shown, not yet active
        QElapsedTimer clock, seenFor;
        int timeoutMs;
    };
    auto st = std::make_shared<State>();
    st->actions = std::move(actions);
    st->timeoutMs = timeoutMs;
    st->clock.start();
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    g_chains.erase(std::remove(g_chains.begin(), g_chains.end(), nullptr), g_chains.end());
    g_chains.emplace_back(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [st, timer] {
        if (st->next >= st->actions.size()) {
            timer->deleteLater();
            return;
        }
        QWidget *w = QApplication::activeModalWidget();
        if (w && w != st->seen) {
            st->seen = w;
            st->seenFor.start();
        }
        // Answered once it is the active window: keys typed before would go to the window
        // beneath. Where the window system activates it later than it is shown (Wayland, where the
        // compositor gives the keyboard focus), that is a moment later; where it never says so, a
        // second after it appeared.
        const bool active = w && (QApplication::activeWindow() == w || st->seenFor.elapsed() > 1000);
        if (w && w != st->last && w->isVisible() && active) {
            st->last = w;
            auto action = st->actions[st->next++];
            st->clock.restart();
            // The action may open a nested loop; run it after this timer tick.
            QTimer::singleShot(0, w, [action, w] { action(w); });
            return;
        }
        if (st->clock.elapsed() > st->timeoutMs) {
            ++g_timeouts;
            qWarning("OnModals: modal %d did not appear in time", int(st->next));
            timer->deleteLater();
        }
    });
    timer->start();
}

int ModalTimeouts()
{
    return g_timeouts;
}

void ResetModalTimeouts()
{
    g_timeouts = 0;
}

bool WaitUntilActive(QWidget *w)
{
    w->activateWindow();
    return QTest::qWaitForWindowExposed(w) &&
           QTest::qWaitFor([w] { return QApplication::activeWindow() == w->window(); }, 5000);
}

QString MessageText(QWidget *w)
{
    if (auto *box = qobject_cast<QMessageBox *>(w))
        return box->text();
    return {};
}

void ClickButton(QWidget *dialog, const char *objectName)
{
    auto *b = dialog->findChild<QAbstractButton *>(QString::fromLatin1(objectName));
    if (b)
        b->click();
    else
        qWarning("ClickButton: no button %s", objectName);
}

void AcceptMessage(QWidget *w)
{
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->accept();
    }
}

QString TempDir(const QString &name)
{
    QString root = qEnvironmentVariable("TESSALINE_TEST_OUTPUT");
    if (root.isEmpty())
        root = QDir::tempPath() + QStringLiteral("/tessaline-tests");
    const QString dir = root + QLatin1Char('/') + name + QLatin1Char('-')
                        + QUuid::createUuid().toString(QUuid::Id128).left(8);
    QDir().mkpath(dir);
    return dir;
}

} // namespace testapp
