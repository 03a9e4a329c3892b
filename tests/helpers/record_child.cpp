// Records camera and microphone into the file named on the command line through the real main
// window, says "RECORDING" on stdout once the recording runs, and then keeps recording until it is
// killed or told to end. The reliability test kills it (SIGKILL), sends it SIGTERM, SIGINT or
// SIGHUP, takes its display away, or runs two of them on one file, and checks what reached the disk.
// With the program's shutdown handlers, as the program entry installs them. When the recording
// cannot start, the error box's text goes to stdout as "REFUSED <text>" and the exit code is 3.

#include "helpers/Drive.h"

#include "app/ShutdownSignals.h"

#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_child FILE\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    testapp::InitMedia();
    testapp::CreateWindows();
    F_Main->show();
    shutdown::Install(shutdown::MainWindowHandlers());
    QTimer::singleShot(0, &app, [file] {
        // Over an existing file the overwrite question is answered Yes, as a user replacing it would.
        drive::StartOptions opt;
        opt.replaceExisting = QFileInfo::exists(file);
        drive::Boxes boxes;
        drive::Start(file, opt);
        if (!F_Main->B_Stop->isEnabled()) {
            const QString text = boxes.texts().join(QLatin1Char(' ')).simplified();
            std::printf("REFUSED %s\n", text.toUtf8().constData());
            std::fflush(stdout);
            QCoreApplication::exit(3);
            return;
        }
        std::printf("RECORDING\n");
        std::fflush(stdout);
    });
    const int rc = app.exec();
    testapp::DestroyWindows();
    return rc;
}
