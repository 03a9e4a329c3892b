// SPDX-License-Identifier: GPL-2.0-or-later
// Records camera and microphone into the file named on the command line through the real main
// window, says "RECORDING" on stdout once the recording runs, and then keeps recording until it is
// killed or told to end. The reliability test kills it (SIGKILL), sends it SIGTERM, SIGINT or
// SIGHUP, takes its display away, or runs two of them on one file, and checks what reached the disk.
// With the program's shutdown handlers, as the program entry installs them. Before "RECORDING" it
// says "PROFILE <video bps> <audio bps>": what the writer encodes with. When the recording cannot
// start, the error box's text goes to stdout as "REFUSED <text>" and the exit code is 3.
//
//   record_child FILE [SECONDS [ROW [VIDEO_POSITION AUDIO_POSITION]]]
//
// With SECONDS it presses Stop after that many seconds and exits (0 when no message box opened,
// 4 otherwise, the boxes' texts on stderr), after printing "STOPPED <ms the Stop click took>" and the
// log; ROW picks the camera's format in the video dialog; the positions (1 to 40) are those of the
// bitrate dialog's two sliders (the dialog's own when not given).

#include "helpers/Drive.h"
#include "media/ASFWriter.h"

#include "app/ShutdownSignals.h"

#include <QFileInfo>

#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Tessaline"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_child FILE [SECONDS [ROW]]\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const double seconds = argc > 2 ? QByteArray(argv[2]).toDouble() : 0.0;
    drive::StartOptions options;
    options.videoTypeRow = argc > 3 ? QByteArray(argv[3]).toInt() : 0;
    testapp::InitMedia();
    testapp::CreateWindows();
    if (argc > 5) {
        F_Comp->TB_VideoComp->setValue(QByteArray(argv[4]).toInt());
        F_Comp->TB_AudioComp->setValue(QByteArray(argv[5]).toInt());
    }
    F_Main->show();
    shutdown::Install(*F_Main);
    // Over an existing file the overwrite question is answered Yes, as a user replacing it would.
    options.replaceExisting = QFileInfo::exists(file);
    auto boxes = std::make_shared<drive::Boxes>();
    QTimer::singleShot(0, &app, [file, seconds, options, boxes] {
        drive::Start(file, options);
        if (!F_Main->B_Stop->isEnabled()) {
            const QString text = boxes->texts().join(QLatin1Char(' ')).simplified();
            std::printf("REFUSED %s\n", text.toUtf8().constData());
            std::fflush(stdout);
            std::fprintf(stderr, "record_child: the recording did not start: %s\n", qPrintable(text));
            QCoreApplication::exit(3);
            return;
        }
        const WMProfileSettings profile = F_Main->ASFWriter1->AsConfigAsfWriter()->CurrentProfile();
        std::printf("PROFILE %d %d\n", int(profile.VideoBitrate), int(profile.AudioBitrate));
        std::printf("RECORDING\n");
        std::fflush(stdout);
        if (seconds > 0) {
            QTimer::singleShot(int(seconds * 1000), qApp, [boxes] {
                QElapsedTimer t;
                t.start();
                F_Main->B_Stop->click();
                std::printf("STOPPED %lld\n%s\n", static_cast<long long>(t.elapsed()),
                            qPrintable(F_Main->Memo1->toPlainText()));
                std::fflush(stdout);
                const QStringList texts = boxes->texts();
                for (const QString &t : texts)
                    std::fprintf(stderr, "record_child: %s\n", qPrintable(t));
                QCoreApplication::exit(texts.isEmpty() ? 0 : 4);
            });
        }
    });
    const int rc = app.exec();
    testapp::DestroyWindows();
    return rc;
}
