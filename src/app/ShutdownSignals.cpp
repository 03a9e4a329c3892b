// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/ShutdownSignals.h"

#include "media/FilterGraph.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <QAbstractNativeEventFilter>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace shutdown {

namespace {

// The ways of ending the recording, made from the recorder.
struct Handlers {
    std::function<void()> endRecording;
    std::function<void()> finishAtExit;
};

Recorder *g_recorder = nullptr;
Handlers g_handlers;
std::atomic<int> g_signal{0};
std::atomic<bool> g_finished{false}; // the recording has been ended by one of the paths

// Runs one of the finishing paths at most once, whichever comes first (the exit path may start
// inside the other when the display breaks while Stop handles messages).
void RunOnce(const std::function<void()> &f)
{
    if (g_finished.exchange(true) || !f)
        return;
    try {
        f();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tessaline: ending the recording: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tessaline: ending the recording failed\n");
    }
}

// At exit, the file is finished within kExitWaitMs; should that not be enough, the process ends
// anyway rather than hang on a machine that is going down.
void FinishAtExit()
{
    if (g_finished.load())
        return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [&] { return done; })) {
            std::fprintf(stderr, "tessaline: the recording could not be finished in time\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
    });
    RunOnce(g_handlers.finishAtExit);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
}

// On the event loop: end the recording as Stop does, then leave the loop.
void EndAndQuit(int signo)
{
    if (g_signal.exchange(signo) != 0)
        return;
    RunOnce(g_handlers.endRecording);
    QCoreApplication::exit(128 + signo);
}

#ifndef _WIN32

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signo)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

void InstallPlatform()
{
    if (::pipe(g_pipe) != 0) {
        std::perror("tessaline: pipe");
        return;
    }
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char b = 0;
        int signo = 0;
        while (::read(g_pipe[0], &b, 1) == 1)
            if (!signo)
                signo = b;
        if (signo)
            EndAndQuit(signo);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND: a second signal while the file is being finished ends the process.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(s, &sa, nullptr);
    }
}

#else

// Runs on a thread of the system's: hand the work to the event loop and wait for it, since the
// process is ended as soon as this returns for close, logoff and shutdown events.
BOOL WINAPI OnConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    const int signo = (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ? SIGINT : SIGTERM;
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [signo, done] {
        EndAndQuit(signo);
        done->store(true);
    }, Qt::QueuedConnection);
    for (int waited = 0; !done->load() && waited < 4000; waited += 20)
        Sleep(20);
    return TRUE;
}

// The session ends: the process may be ended once WM_ENDSESSION has been answered, so the file is
// finished before returning from it.
class EndSessionFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam)
            EndAndQuit(SIGTERM);
        return false;
    }
};

void InstallPlatform()
{
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    QCoreApplication::instance()->installNativeEventFilter(new EndSessionFilter);
}

#endif

} // namespace

Recorder::~Recorder()
{
    if (g_recorder == this)
        g_recorder = nullptr;
}

void IgnoreFileSizeSignal()
{
#ifndef _WIN32
    // A file-size limit (ulimit -f) reached by the recording would otherwise kill the process in
    // the middle of a packet. Ignored, the write fails with EFBIG instead, and the recording ends
    // and is finished as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
#endif
}

void Install(Recorder &recorder)
{
    g_recorder = &recorder;
    IgnoreFileSizeSignal();
    // Exit handlers and the destructors of static objects run in the reverse order of their
    // registration. Objects that the media framework and its sources create during a recording
    // would be gone before a handler registered at start-up ran, so the exit handler is registered
    // again once per graph activation, at the first notification of the live graph, which puts it
    // ahead of them. Releasing the graph arms it for the next activation.
    TFilterGraph &graph = recorder.RecordingGraph();
    auto armed = std::make_shared<bool>(false);
    QObject::connect(&graph, &TFilterGraph::ActiveChanged, &graph, [armed](bool active) {
        if (!active)
            *armed = false;
    });
    QObject::connect(&graph, &TFilterGraph::GraphEvent, &graph, [armed, &graph] {
        if (*armed || !g_recorder || !graph.Active())
            return;
        std::atexit(FinishAtExit);
        *armed = true;
    });
    g_handlers.endRecording = [] {
        if (g_recorder)
            g_recorder->EndRecording();
    };
    // No event loop here: the graph is stopped (which writes the end of the file) and released.
    g_handlers.finishAtExit = [] {
        if (!g_recorder)
            return;
        TFilterGraph &graph = g_recorder->RecordingGraph();
        if (graph.Active()) {
            graph.Stop();
            graph.SetActive(false);
        }
    };
    InstallPlatform();
    std::atexit(FinishAtExit);
}

int ReceivedSignal()
{
    return g_signal.load();
}

} // namespace shutdown
