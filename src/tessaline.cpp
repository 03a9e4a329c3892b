// Program entry: brings the application up, creates its four windows once and runs the loop.

#include "Unit1.h"
#include "app/MissingElements.h"
#include "app/StyleManager.h"
#include "app/Windows.h"
#include "app/TApplication.h"
#include "media/MediaInit.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "tessaline: no display found (DISPLAY is not set).\n"
                     "Start it from a desktop session, or with a virtual display: xvfb-run -a ./run\n");
        return 2;
    }

    // 1. The framework, and the media framework before any window or component exists.
    TApplication app(argc, argv);
    media::Initialize(&argc, &argv);
    const QList<media::MissingElement> missing = media::MissingElements();
    if (!missing.isEmpty()) {
        const QString text = MissingElementsText(missing);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, QStringLiteral("Tessaline"), text);
        return 1;
    }

    // 2, 3. The main window owns the taskbar entry by being the only top-level window shown.
    app.SetTitle(QStringLiteral("Tessaline"));
    app.setApplicationVersion(QStringLiteral(TESSALINE_VERSION));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/mainicon.png")));

    // 4. The visual style; the result is not examined.
    TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), true);

    // 5-8. The four windows, created once, in this order.
    CreateApplicationWindows();

    // 9. Show the main window and run until it is closed.
    F_Main->show();
    const int rc = app.exec();

    // The windows go in the reverse order of their creation; the main window's teardown runs last.
    DestroyApplicationWindows();
    return rc;
}
