// SPDX-License-Identifier: GPL-2.0-or-later
// The preview window receives frames scaled to its own size: it must follow a resize while a
// recording runs, keep letterboxing, and never hold the recording back. Run on an X server too
// (CTest runs it a second time under Xvfb), where the pictures are drawn by the window system's
// sink into a child window: what is checked there is what the screen shows.

#include "media_rig.h"

#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using mediatest::Rig;

namespace {

bool waitForFrames(TVideoWindow &w, quint64 n, int ms = 10000)
{
    return QTest::qWaitFor([&] { return w.FramesPainted() >= n; }, ms);
}

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// What the widget shows: on an X server the screen's pixels over it (the sink's child window
// included), elsewhere what the widget paints.
QImage shotOf(QWidget &w)
{
    if (!onX11())
        return w.grab().toImage();
    const QPoint at = w.mapToGlobal(QPoint(0, 0));
    return w.screen()->grabWindow(0, at.x(), at.y(), w.width(), w.height()).toImage();
}

// Waits (up to 3 s: the X server draws what it is sent a little later) until `check` finds nothing
// wrong with what the widget shows; returns the last fault found, empty when none.
QString waitForShot(QWidget &w, const std::function<QString(const QImage &)> &check)
{
    QString fault;
    if (QTest::qWaitFor([&] { return (fault = check(shotOf(w))).isEmpty(); }, 3000))
        return {};
    return fault;
}

// The top-level windows on the X server, from xwininfo: a sink that lost its window opens a
// top-level window of its own.
QStringList x11TopLevels()
{
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    if (!p.waitForFinished(5000))
        return {};
    QStringList ids;
    for (const QString &line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n')))
        if (line.trimmed().startsWith(QStringLiteral("0x")))
            ids << line.trimmed().section(QLatin1Char(' '), 0, 0);
    return ids;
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
        QCOMPARE(rig.VideoWindow1->DrawsNatively(), onX11());

        rig.VideoWindow1->resize(resized);
        const quint64 before = rig.VideoWindow1->FramesPainted();
        QVERIFY(waitForFrames(*rig.VideoWindow1, before + 5));
        const QString mismatch =
            waitForShot(*rig.VideoWindow1, [&](const QImage &shot) { return checkLetterbox(shot, resized, picture); });
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QElapsedTimer stop;
        stop.start();
        rig.graph.Stop();
        QVERIFY2(stop.elapsed() < 3000, "Stop waited on the preview");
        rig.graph.SetActive(false);
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("resize.wmv"))).size() > 0);
    }

    // A window larger than the frame shows it filling the window one way, centred with black
    // around it (scaled up by the painter, or before the native window, which is drawn pixel for
    // pixel).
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
        // 320x240 shown in 500x500: 500x375, bars of 62 rows above and below.
        const QString mismatch = waitForShot(*rig.VideoWindow1, [](const QImage &shot) {
            return checkLetterbox(shot, QSize(500, 500), QRect(0, 62, 500, 375));
        });
        rig.graph.Stop();
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // The sink lets go of its window whenever the graph stops. Played again on the same
    // activation, the picture must come back in the window, not in a window of the sink's own;
    // stopped, the area is black again.
    void secondRunStaysInTheWindow()
    {
        if (!onX11())
            QSKIP("the native window is drawn into on an X server only");
        if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            QSKIP("needs xwininfo (x11-utils)");
        Rig rig;
        rig.VideoWindow1->resize(400, 300);
        rig.VideoWindow1->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.VideoWindow1.get()));
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.ApplyVideoFormat("YUY2 640x480"));
        QVERIFY(rig.RenderPreview());
        const QStringList before = x11TopLevels();
        QVERIFY(!before.isEmpty());
        for (int run = 1; run <= 2; ++run) {
            const quint64 n = rig.VideoWindow1->FramesPainted();
            rig.graph.Play();
            QVERIFY(waitForFrames(*rig.VideoWindow1, n + 5));
            QVERIFY(rig.VideoWindow1->DrawsNatively());
            const QString mismatch = waitForShot(*rig.VideoWindow1, [](const QImage &shot) {
                return checkLetterbox(shot, QSize(400, 300), QRect(0, 0, 400, 300));
            });
            QVERIFY2(mismatch.isEmpty(), qPrintable(QStringLiteral("run %1: %2").arg(run).arg(mismatch)));
            QCOMPARE(x11TopLevels(), before);
            rig.graph.Stop();
            QVERIFY(!rig.VideoWindow1->HasFrame());
            const QString stopped = waitForShot(*rig.VideoWindow1, [](const QImage &shot) {
                return blackAt(shot, 200, 60) && blackAt(shot, 100, 200) ? QString()
                                                                          : QStringLiteral("not black");
            });
            QVERIFY2(stopped.isEmpty(), qPrintable(QStringLiteral("run %1: the stopped preview is %2").arg(run).arg(stopped)));
        }
        rig.graph.SetActive(false);
    }
};

MEDIA_TEST_MAIN(TstPreviewScaling)
#include "tst_preview_scaling.moc"
