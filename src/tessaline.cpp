// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry: brings the application up, creates its four windows once and runs the loop.

#include "windows/Unit1.h"
#include "app/ShutdownSignals.h"
#include "app/MissingElements.h"
#include "controls/StyleManager.h"
#include "windows/Windows.h"
#include "controls/TApplication.h"
#include "app/CommandLine.h"
#include "media/MediaInit.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>

namespace {
bool HasDisplay()
{
#if defined(Q_OS_LINUX)
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

// Prints what help, version or a refused command line asks for; returns the exit code, or -1 to run.
int Answer(const CommandLineRequest &request)
{
    switch (request.action) {
    case CommandLineRequest::Run:
        return -1;
    case CommandLineRequest::ShowHelp:
    case CommandLineRequest::ShowVersion:
        std::fputs(request.text.toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLineRequest::Fail:
        std::fprintf(stderr, "tessaline: %s\nTry 'tessaline --help' for the options.\n",
                     request.text.toLocal8Bit().constData());
        return 2;
    }
    return 2;
}

QStringList Arguments(int argc, char **argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}
} // namespace

int main(int argc, char **argv)
{
    // Help and version are answered without a display: a core application is enough for them.
    {
        QCoreApplication cli(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("tessaline"));
        QCoreApplication::setApplicationVersion(QStringLiteral(TESSALINE_VERSION));
        const int rc = Answer(ParseCommandLine(Arguments(argc, argv), false));
        if (rc >= 0)
            return rc;
    }

    // Qt's -display names the X display in place of DISPLAY: the check below, and any GStreamer
    // element that opens a display of its own, see the same one.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
            qputenv("DISPLAY", argv[i + 1]);

    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "tessaline: no display found (DISPLAY is not set).\n"
                     "Start it from a desktop session, or with a virtual display: xvfb-run -a ./run\n");
        return 2;
    }

    // The framework, and the media framework before any window or component exists.
    TApplication app(argc, argv);
    media::Initialize(&argc, &argv);
    // Qt and GStreamer have taken their options out of argv; anything left is not for anyone.
    if (const int rc = Answer(ParseCommandLine(Arguments(argc, argv), true)); rc >= 0)
        return rc;
    const QList<media::MissingElement> missing = media::MissingElements();
    if (!missing.isEmpty()) {
        const QString text = MissingElementsText(missing);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, QStringLiteral("Tessaline"), text);
        return 1;
    }

    // The program's name, version and icon. The main window owns the taskbar entry by being the
    // only top-level window shown.
    app.SetTitle(QStringLiteral("Tessaline"));
    app.setApplicationVersion(QStringLiteral(TESSALINE_VERSION));
    // The desktop entry's name: Wayland compositors and the portals know the window by it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TESSALINE_APP_ID));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/mainicon.png")));

    // The visual style; the result is not examined.
    TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), true);

    // The four windows, created once, in this order.
    CreateApplicationWindows();
    // A signal or a lost display ends a recording the way Stop does, rather than cutting it off.
    shutdown::Install(*F_Main);

    // Show the main window and run until it is closed.
    F_Main->show();
    const int rc = app.exec();

    // The windows go in the reverse order of their creation; the main window's teardown runs last.
    DestroyApplicationWindows();
    return rc;
}
