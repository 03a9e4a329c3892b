// SPDX-License-Identifier: GPL-2.0-or-later
// Records three times in one process through the real main window, with the program's shutdown
// handlers as the program entry installs them, into DIR/1.wmv, DIR/2.wmv and DIR/3.wmv. The first
// two end with Stop. Before the third begins it registers an exit handler of its own, standing for
// what the media framework and the devices create during a recording; the third then ends with
// exit(), as the toolkit ends the process when its display connection breaks.
//
//   exit_child DIR
//
// Prints "STOPPED <n>" after each of the first two, "EXITING <seconds the third recorded>" before
// exit(), and from its own exit handler "LATE HANDLER: recording finished" when the program's exit
// path had already finished the third file by then, "LATE HANDLER: still recording" otherwise.
// Exit code 3 when a recording did not start.

#include "helpers/Drive.h"

#include "app/ShutdownSignals.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {
void LateHandler()
{
    const bool recording = F_Main && F_Main->FilterGraph1->Active();
    std::printf("LATE HANDLER: %s\n", recording ? "still recording" : "recording finished");
    std::fflush(stdout);
}

bool Record(const QString &file)
{
    drive::Boxes boxes;
    drive::Start(file);
    if (!F_Main->B_Stop->isEnabled()) {
        std::fprintf(stderr, "exit_child: %s did not start: %s\n", qPrintable(file),
                     qPrintable(boxes.texts().join(QLatin1Char(' '))));
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: exit_child DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    testapp::InitMedia();
    testapp::CreateWindows();
    F_Main->show();
    shutdown::Install(*F_Main);
    QTimer::singleShot(0, &app, [dir] {
        for (int n = 1; n <= 2; ++n) {
            if (!Record(dir + QStringLiteral("/%1.wmv").arg(n))) {
                QCoreApplication::exit(3);
                return;
            }
            QTest::qWait(800);
            F_Main->B_Stop->click();
            std::printf("STOPPED %d\n", n);
            std::fflush(stdout);
        }
        std::atexit(LateHandler);
        if (!Record(dir + QStringLiteral("/3.wmv"))) {
            QCoreApplication::exit(3);
            return;
        }
        QElapsedTimer recording;
        recording.start();
        QTest::qWait(1500);
        std::printf("EXITING %.3f\n", recording.elapsed() / 1000.0);
        std::fflush(stdout);
        std::exit(1);
    });
    const int rc = app.exec();
    testapp::DestroyWindows();
    return rc;
}
