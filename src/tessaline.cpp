// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry: brings the application up, creates its four windows once and runs the loop.

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "app/ShutdownSignals.h"
#include "controls/FontCheck.h"
#include "app/MissingElements.h"
#include "controls/StyleManager.h"
#include "windows/Windows.h"
#include "controls/TApplication.h"
#include "app/CommandLine.h"
#include "media/MediaInit.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QGuiApplication>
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
int Answer(const CommandLineRequest &request, MessageLanguage language)
{
    switch (request.action) {
    case CommandLineRequest::Run:
    case CommandLineRequest::FrameworkAnswers:
        return -1;
    case CommandLineRequest::ShowHelp:
    case CommandLineRequest::ShowVersion:
        std::fputs(request.text.toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLineRequest::Fail:
        std::fprintf(stderr, "tessaline: %s\n%s\n", request.text.toLocal8Bit().constData(),
                     TryHelpText(language).toLocal8Bit().constData());
        return 2;
    }
    return 2;
}

// How the user started the program, for a hint that repeats it: the bare name when that is what
// the search path finds (an installed program), otherwise the path as typed.
QString CommandAsStarted(const char *argv0)
{
    const QString typed = QString::fromLocal8Bit(argv0 ? argv0 : "tessaline");
    const QFileInfo program(typed);
    QString command = typed;
    if (typed.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(program.fileName());
        if (!found.isEmpty() && QFileInfo(found).canonicalFilePath() == program.canonicalFilePath())
            command = program.fileName();
    }
    // Quoted for the shell when it holds anything but the usual characters of a path.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (!plain.match(command).hasMatch())
        command = QLatin1Char('\'') + command.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    return command;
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
    // Before anything writes a file (GStreamer's registry, caches): a file-size limit fails the
    // write instead of killing the program.
    shutdown::IgnoreFileSizeSignal();
    // The command line is read whole before anything else, display or not: help and version are
    // answered, and a wrong option is named rather than hidden behind a missing display.
    MessageLanguage language = MessageLanguage::English;
    QString command;
    bool frameworkAnswers = false;
    {
        QCoreApplication cli(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("tessaline"));
        QCoreApplication::setApplicationVersion(QStringLiteral(TESSALINE_VERSION));
        language = SystemMessageLanguage();
        command = CommandAsStarted(argv[0]);
        const CommandLineRequest request =
            ReadCommandLine(Arguments(argc, argv), language, media::FrameworkOptionsHelp);
        frameworkAnswers = request.action == CommandLineRequest::FrameworkAnswers;
        if (const int rc = Answer(request, language); rc >= 0)
            return rc;
    }

    // Qt's -display names the X display in place of DISPLAY: the check below, and any GStreamer
    // element that opens a display of its own, see the same one.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
            qputenv("DISPLAY", argv[i + 1]);

    // GStreamer answers --gst-version and --gst-debug-help as it comes up, and ends the process;
    // that needs no display either.
    if (frameworkAnswers && !HasDisplay())
        media::Initialize(&argc, &argv);

    if (!HasDisplay()) {
        std::fprintf(stderr, "tessaline: %s\n", NoDisplayText(language, command).toLocal8Bit().constData());
        return 2;
    }

    // The framework, and the media framework before any window or component exists.
    TApplication app(argc, argv);
    media::Initialize(&argc, &argv);
    // Qt and GStreamer have taken their options out of argv; anything left is not for anyone.
    if (const int rc = Answer(CheckLeftOver(Arguments(argc, argv), language), language); rc >= 0)
        return rc;

    // The program's name, version and icon. The main window owns the taskbar entry by being the
    // only top-level window shown.
    app.SetTitle(QStringLiteral("Tessaline"));
    app.setApplicationVersion(QStringLiteral(TESSALINE_VERSION));
    // The desktop entry's name: Wayland compositors and the portals know the window by it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TESSALINE_APP_ID));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/mainicon.png")));

    // The visual style; the result is not examined.
    TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), true);

    // Without the media elements a recording needs, nothing could be recorded: say which
    // packages bring them, in the program's own look, and end.
    const QList<media::MissingElement> missing = media::MissingElements();
    if (!missing.isEmpty()) {
        const QString text = MissingElementsText(missing);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        TApplication::ShowException(text);
        return 1;
    }

    // The four windows, created once, in this order.
    CreateApplicationWindows();
    // Without a font for their Japanese texts the windows would show empty boxes; the program
    // still runs, for a user who knows it by heart.
    if (const QString uncovered = CharactersWithoutFont({F_Main, F_SelectVideo, F_SelectAudio, F_Comp});
        !uncovered.isEmpty()) {
        std::fprintf(stderr, "tessaline: %s\n", NoFontText(uncovered).toLocal8Bit().constData());
        ShowNoFontBox();
    }
    // A signal or a lost display ends a recording the way Stop does, rather than cutting it off.
    shutdown::Install(*F_Main);

    // Show the main window and run until it is closed.
    F_Main->show();
    const int rc = app.exec();

    // The windows go in the reverse order of their creation; the main window's teardown runs last.
    DestroyApplicationWindows();
    return rc;
}
