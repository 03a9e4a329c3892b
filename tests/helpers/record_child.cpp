// Records camera and microphone into the file named on the command line through the real main
// window, says "RECORDING" on stdout once the recording runs, and then keeps recording until it is
// killed. The reliability test kills it with SIGKILL and checks what reached the disk.
//
//   record_child FILE [ROW [SECONDS]]
// ROW picks the video media type (the dialog's row); with SECONDS it presses Stop after that long,
// prints "STOPPED <ms the Stop click took>" and the log, and exits: a user's run, for measuring.

#include "helpers/Drive.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_child FILE\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    drive::StartOptions opt;
    if (argc > 2)
        opt.videoType = std::atoi(argv[2]);
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    testapp::InitMedia();
    testapp::CreateWindows();
    F_Main->show();
    QTimer::singleShot(0, &app, [file, opt, seconds] {
        drive::Boxes boxes;
        drive::Start(file, opt);
        if (!F_Main->B_Stop->isEnabled()) {
            std::fprintf(stderr, "record_child: the recording did not start: %s\n",
                         qPrintable(boxes.texts().join(QLatin1Char('\n'))));
            QCoreApplication::exit(3);
            return;
        }
        std::printf("RECORDING\n");
        std::fflush(stdout);
        if (seconds <= 0)
            return;
        QTimer::singleShot(seconds * 1000, qApp, [] {
            QElapsedTimer t;
            t.start();
            F_Main->B_Stop->click();
            std::printf("STOPPED %lld\n%s\n", static_cast<long long>(t.elapsed()),
                        qPrintable(F_Main->Memo1->toPlainText()));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    });
    return app.exec();
}
