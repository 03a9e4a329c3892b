// Records camera and microphone into the file named on the command line through the real main
// window, says "RECORDING" on stdout once the recording runs, and then keeps recording until it is
// killed. The reliability test kills it with SIGKILL and checks what reached the disk.

#include "helpers/Drive.h"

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
    QTimer::singleShot(0, &app, [file] {
        drive::Boxes boxes;
        drive::Start(file);
        if (!F_Main->B_Stop->isEnabled()) {
            std::fprintf(stderr, "record_child: the recording did not start: %s\n",
                         qPrintable(boxes.texts().join(QLatin1Char('\n'))));
            QCoreApplication::exit(3);
            return;
        }
        std::printf("RECORDING\n");
        std::fflush(stdout);
    });
    return app.exec();
}
