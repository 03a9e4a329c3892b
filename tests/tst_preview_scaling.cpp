// SPDX-License-Identifier: GPL-2.0-or-later
// The preview window receives frames scaled to its own size: it must follow a resize while a
// recording runs, keep letterboxing, and never hold the recording back.

#include "media_rig.h"

#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using mediatest::Rig;

namespace {

bool waitForFrames(TVideoWindow &w, quint64 n, int ms = 10000)
{
    return QTest::qWaitFor([&] { return w.FramesPainted() >= n; }, ms);
}

// Whether the grabbed widget is black at (x, y) in widget coordinates.
bool blackAt(const QImage &shot, int x, int y)
{
    const qreal dpr = shot.devicePixelRatio();
    return shot.pixelColor(int(x * dpr), int(y * dpr)) == QColor(Qt::black);
}

// Checks that the picture covers `picture` and black covers the rest, sampling a row through the
// picture's upper part (the test picture's colour bars, never black) and the widget's middle
// column. Returns a description of the first mismatch, empty when none.
QString checkLetterbox(const QImage &shot, const QSize &widget, const QRect &picture)
{
    const int y = picture.top() + picture.height() / 5;
    for (int x = 2; x < widget.width() - 2; x += 4) {
        const bool inside = x >= picture.left() + 2 && x <= picture.right() - 2;
        const bool outside = x < picture.left() - 2 || x > picture.right() + 2;
        if ((inside && blackAt(shot, x, y)) || (outside && !blackAt(shot, x, y)))
            return QStringLiteral("row %1, x %2").arg(y).arg(x);
    }
    const int x = widget.width() / 2;
    for (int yy = 2; yy < widget.height() - 2; yy += 4) {
        const bool outside = yy < picture.top() - 2 || yy > picture.bottom() + 2;
        if (outside && !blackAt(shot, x, yy))
            return QStringLiteral("column %1, y %2").arg(x).arg(yy);
    }
    return {};
}

} // namespace

class TstPreviewScaling : public QObject {
    Q_OBJECT
private slots:
    void init() { virtualdev::ResetDefaults(); }

    // 640x480 recorded while the window changes shape: the picture fills the new width or height
    // with black bars on the other axis, and the recording goes on to a complete stop.
    void followsResizeWhileRecording_data()
    {
        QTest::addColumn<QSize>("resized");
        QTest::addColumn<QRect>("picture"); // where the 4:3 picture lands in the new shape
        QTest::newRow("tall") << QSize(200, 400) << QRect(0, 125, 200, 150);
        QTest::newRow("wide") << QSize(400, 150) << QRect(100, 0, 200, 150);
    }
    void followsResizeWhileRecording()
    {
        QFETCH(QSize, resized);
        QFETCH(QRect, picture);
        QTemporaryDir dir;
        Rig rig;
        rig.VideoWindow1->resize(320, 240);
        rig.VideoWindow1->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.VideoWindow1.get()));
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        rig.ASFWriter1.SetFileName(dir.filePath(QStringLiteral("resize.wmv")));
        QVERIFY(rig.ApplyVideoFormat("YUY2 640x480"));
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
        rig.graph.Play();
        QVERIFY(waitForFrames(*rig.VideoWindow1, 3));

        rig.VideoWindow1->resize(resized);
        const quint64 before = rig.VideoWindow1->FramesPainted();
        QVERIFY(waitForFrames(*rig.VideoWindow1, before + 5));
        const QImage shot = rig.VideoWindow1->grab().toImage();
        const QString mismatch = checkLetterbox(shot, resized, picture);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QElapsedTimer stop;
        stop.start();
        rig.graph.Stop();
        QVERIFY2(stop.elapsed() < 3000, "Stop waited on the preview");
        rig.graph.SetActive(false);
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("resize.wmv"))).size() > 0);
    }

    // A window larger than the frame gets the frame at its own size (nothing scaled up before it
    // is painted), still centred with black around it.
    void neverScalesUp()
    {
        Rig rig;
        rig.VideoWindow1->resize(500, 500);
        rig.VideoWindow1->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.VideoWindow1.get()));
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
        QVERIFY(rig.RenderPreview());
        rig.graph.Play();
        QVERIFY(waitForFrames(*rig.VideoWindow1, 3));
        const QImage shot = rig.VideoWindow1->grab().toImage();
        rig.graph.Stop();
        // 320x240 shown in 500x500: 500x375, bars of 62 rows above and below.
        const QString mismatch = checkLetterbox(shot, QSize(500, 500), QRect(0, 62, 500, 375));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }
};

MEDIA_TEST_MAIN(TstPreviewScaling)
#include "tst_preview_scaling.moc"
