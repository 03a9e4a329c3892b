// SPDX-License-Identifier: GPL-2.0-or-later
// Where the preview's picture lands and what a new picture repaints: frames arrive scaled to the
// window's size in device pixels, the aspect is kept with black around it (also after a resize
// while recording, which must never hold the recording back), and a new picture repaints the
// picture alone. CTest runs this on Qt's offscreen platform, on a private X server (what is checked
// there is what the screen shows) and on a private Wayland compositor.

#include "WaylandScreen.h"
#include "media_rig.h"

#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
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

// What the widget shows: on an X server the screen's pixels over it, elsewhere what the widget
// paints.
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

QString blackAll(const QImage &shot, const QSize &widget)
{
    for (int y = 10; y < widget.height(); y += widget.height() / 4)
        for (int x = 10; x < widget.width(); x += widget.width() / 4)
            if (!blackAt(shot, x, y))
                return QStringLiteral("not black at %1, %2").arg(x).arg(y);
    return {};
}

// The regions of the paint events a widget receives, and the calls queued to it from other threads.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *w) { w->installEventFilter(this); }
    QList<QRegion> regions;
    int queuedCalls = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            regions << static_cast<QPaintEvent *>(e)->region();
        if (e->type() == QEvent::MetaCall)
            ++queuedCalls;
        return false;
    }
};

// Shows the rig's window at `size` and runs the camera's 640x480 preview into it, nothing recorded.
bool startPreview(Rig &rig, QSize size)
{
    rig.VideoWindow1->resize(size);
    rig.VideoWindow1->show();
    if (!QTest::qWaitForWindowExposed(rig.VideoWindow1.get()) || !rig.ChooseCamera())
        return false;
    rig.graph.SetActive(true);
    if (!rig.ApplyVideoFormat("YUY2 640x480") || !rig.RenderPreview())
        return false;
    rig.graph.Play();
    return true;
}

// Whether the pictures are drawn into the native window by the streaming thread: on an X server
// that shares memory with us (tests/helpers/on-x11 says whether it does).
// Shown by the preview's streaming thread itself: on an X server with shared memory, and on Wayland
// (unless the widget is asked to paint).
bool drawnNatively()
{
    if (qEnvironmentVariableIntValue("TESSALINE_PREVIEW_PAINTED") != 0)
        return false;
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        return true;
    return onX11() && qEnvironmentVariable("TESSALINE_TEST_X11_SHM") != QLatin1String("no");
}


} // namespace

class TstPreviewScaling : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Run the way a Wayland session runs the program (WAYLAND_DISPLAY, no X display, no
        // platform named), Qt must come up on Wayland.
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY")
            && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    }
    void init() { virtualdev::ResetDefaults(); }

    // A recording with the window at `shown`, then resized to `resized` while it runs (none: not
    // resized): black before the first picture, the picture where it belongs with black around it,
    // frames at the window's size in device pixels, Stop not held back, black again once the
    // graph is gone. Set TESSALINE_PREVIEW_GRAB to a file name to keep the last grabbed picture.
    void letterboxes_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("shown");
        QTest::addColumn<QSize>("resized");
        QTest::addColumn<QRect>("picture"); // where the picture lands in the window's final shape
        QTest::newRow("4:3 in a square") << "YUY2 640x480" << QSize(400, 400) << QSize() << QRect(0, 50, 400, 300);
        // 500x375, bars of 62 rows above and below: scaled up before it reaches the widget.
        QTest::newRow("smaller than the window") << "YUY2 320x240" << QSize(500, 500) << QSize()
                                                 << QRect(0, 62, 500, 375);
        QTest::newRow("16:9 jpeg") << "MJPG 1280x720" << QSize(400, 300) << QSize() << QRect(0, 37, 400, 225);
        QTest::newRow("resized tall") << "YUY2 640x480" << QSize(320, 240) << QSize(200, 400)
                                      << QRect(0, 125, 200, 150);
        QTest::newRow("resized wide") << "YUY2 640x480" << QSize(320, 240) << QSize(400, 150)
                                      << QRect(100, 0, 200, 150);
    }
    void letterboxes()
    {
        QFETCH(QString, format);
        QFETCH(QSize, shown);
        QFETCH(QSize, resized);
        QFETCH(QRect, picture);
        QTemporaryDir dir;
        Rig rig;
        TVideoWindow &window = *rig.VideoWindow1;
        window.resize(shown);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        const QString file = dir.filePath(QStringLiteral("preview.wmv"));
        rig.ASFWriter1.SetFileName(file);
        QVERIFY(rig.ApplyVideoFormat(format));
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
        QString fault = blackAll(window.grab().toImage(), shown);
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("before the first picture: ") + fault));
        rig.graph.Play();
        QVERIFY(waitForFrames(window, 3));
        const QSize final = resized.isEmpty() ? shown : resized;
        if (!resized.isEmpty()) {
            window.resize(resized);
            const quint64 before = window.FramesPainted();
            QVERIFY(waitForFrames(window, before + 5));
        }
        // Pictures come at the size they are shown at: painting them scales nothing.
        const QSize device = (QSizeF(picture.size()) * window.devicePixelRatioF()).toSize();
        QVERIFY(QTest::qWaitFor([&] { return window.FrameSize() == device; }, 3000));
        QImage last;
        fault = waitForShot(window, [&](const QImage &shot) {
            last = shot;
            return checkLetterbox(shot, final, picture);
        });
        const QString keep = qEnvironmentVariable("TESSALINE_PREVIEW_GRAB");
        if (!keep.isEmpty())
            last.save(keep);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));

        QElapsedTimer stop;
        stop.start();
        rig.graph.Stop();
        QVERIFY2(stop.elapsed() < 3000, "Stop waited on the preview");
        rig.graph.SetActive(false);
        QVERIFY(!window.HasFrame());
        fault = waitForShot(window, [&](const QImage &shot) { return blackAll(shot, final); });
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("after the graph went: ") + fault));
        QVERIFY(QFileInfo(file).size() > 0);
    }

    // A hidden window draws no pictures, whichever path draws them; shown again, the pictures are
    // back where they belong.
    void hiddenThenShownAgain()
    {
        Rig rig;
        TVideoWindow &window = *rig.VideoWindow1;
        QVERIFY(startPreview(rig, QSize(400, 400)));
        QVERIFY(waitForFrames(window, 3));
        window.hide();
        // A picture on its way when the window went may still land; none after it.
        QTest::qWait(300);
        const quint64 hidden = window.FramesPainted();
        QTest::qWait(500);
        QCOMPARE(window.FramesPainted(), hidden);
        QVERIFY(window.HasFrame());
        if (QGuiApplication::platformName() == QLatin1String("wayland"))
            QSKIP("on Wayland (Qt 6.4, weston) the picture's window is at times never exposed again once its "
                  "main window was hidden and shown, and the preview stays still: a known fault, not mended yet");
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(waitForFrames(window, hidden + 5));
        const QString fault = waitForShot(window, [&](const QImage &shot) {
            return checkLetterbox(shot, QSize(400, 400), QRect(0, 50, 400, 300));
        });
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        rig.graph.Stop();
        rig.graph.SetActive(false);
    }

    // Once the picture's place is painted, each new picture goes to the picture's own window: the
    // widget (the bars) is not repainted, and that window covers exactly the picture's place; a
    // resize paints the widget again and moves the window. Drawn natively, a new picture of the
    // same size does not even wake the UI thread.
    void newPictureRepaintsThePictureOnly()
    {
        Rig rig;
        TVideoWindow &window = *rig.VideoWindow1;
        QVERIFY(startPreview(rig, QSize(400, 400)));
        const QRect picture(0, 50, 400, 300);
        const QSize device = (QSizeF(picture.size()) * window.devicePixelRatioF()).toSize();
        QVERIFY(QTest::qWaitFor([&] { return window.FrameSize() == device; }, 10000));
        QVERIFY(waitForFrames(window, window.FramesPainted() + 2));

        // The widget is the top-level here: the picture's window is a child of its window.
        QWindow *surface = window.windowHandle()->findChild<QWindow *>();
        QVERIFY(surface);
        QVERIFY(surface->isVisible());
        QCOMPARE(surface->geometry(), picture);

        PaintWatch watch(&window);
        QVERIFY(waitForFrames(window, window.FramesPainted() + 10));
        if (drawnNatively())
            QCOMPARE(watch.queuedCalls, 0);
        else
            QVERIFY(watch.queuedCalls > 0);
        for (const QRegion &r : watch.regions)
            QFAIL(qPrintable(QStringLiteral("a new picture repainted the widget at %1, %2 %3x%4")
                                 .arg(r.boundingRect().x())
                                 .arg(r.boundingRect().y())
                                 .arg(r.boundingRect().width())
                                 .arg(r.boundingRect().height())));

        window.resize(400, 420);
        QVERIFY(QTest::qWaitFor([&] {
            for (const QRegion &r : watch.regions)
                if (QRegion(0, 0, 400, 420).subtracted(r).isEmpty())
                    return true;
            return false;
        }, 3000));
        QTRY_COMPARE(surface->geometry(), QRect(0, 60, 400, 300));
        rig.graph.Stop();
        rig.graph.SetActive(false);
    }

    // The screen shows the newest picture, not one drawn before it: once the camera stops sending,
    // what the screen shows over the picture's place is the picture the widget holds (the widget
    // paints it under the picture's window too), pixel for pixel. Something moves in the test
    // picture, so the picture before the newest differs from it (at about 1.5 % of the pixels at
    // this size). The test reads the screen on an X server, and on a Wayland compositor that lets
    // it (there it looks for the picture on the whole screen).
    void screenShowsTheNewestPicture()
    {
        const bool wayland = QGuiApplication::platformName() == QLatin1String("wayland");
        if (wayland && testsupport::WaylandScreen().isNull())
            QSKIP("reads the screen's pixels: this Wayland compositor does not show them (weston --debug does)");
        if (!onX11() && !wayland)
            QSKIP("reads the screen's pixels: runs on an X server or on weston");
        Rig rig;
        TVideoWindow &window = *rig.VideoWindow1;
        window.resize(400, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.ApplyVideoFormat("YUY2 640x480"));
        QVERIFY(rig.RenderPreview());
        rig.graph.Play();
        const QRect picture(0, 50, 400, 300);
        const QSize device = (QSizeF(picture.size()) * window.devicePixelRatioF()).toSize();
        QVERIFY(QTest::qWaitFor([&] { return window.FrameSize() == device; }, 10000));
        QVERIFY(waitForFrames(window, window.FramesPainted() + 5));

        virtualdev::StopStreaming(virtualdev::DefaultCamera().name);
        // Until no picture has come for half a second.
        for (quint64 seen = ~quint64(0); seen != window.FramesPainted();) {
            seen = window.FramesPainted();
            QTest::qWait(500);
        }
        const QImage held = window.grab(picture).toImage().convertToFormat(QImage::Format_RGB32);
        QImage shown;
        int differing = 0;
        const bool same = QTest::qWaitFor([&] {
            if (wayland) {
                differing = testsupport::DifferingWhereFound(testsupport::WaylandScreen(), held);
                return differing >= 0 && differing * 1000 < held.width() * held.height();
            }
            const QPoint at = window.mapToGlobal(picture.topLeft());
            shown = window.screen()->grabWindow(0, at.x(), at.y(), picture.width(), picture.height())
                        .toImage()
                        .convertToFormat(QImage::Format_RGB32);
            if (shown.size() != held.size())
                return false;
            differing = 0;
            for (int y = 0; y < held.height(); ++y)
                for (int x = 0; x < held.width(); ++x) {
                    const QRgb a = held.pixel(x, y), b = shown.pixel(x, y);
                    if (qAbs(qRed(a) - qRed(b)) > 4 || qAbs(qGreen(a) - qGreen(b)) > 4 || qAbs(qBlue(a) - qBlue(b)) > 4)
                        ++differing;
                }
            return differing * 1000 < held.width() * held.height(); // under 0.1 %
        }, 3000);
        QVERIFY2(same, qPrintable(differing < 0 ? QStringLiteral("the newest picture is nowhere on the screen")
                                                : QStringLiteral("the screen differs from the newest picture at %1 of %2 pixels")
                                                      .arg(differing)
                                                      .arg(held.width() * held.height())));
        rig.graph.Stop();
        rig.graph.SetActive(false);
    }
};

MEDIA_TEST_MAIN(TstPreviewScaling)
#include "tst_preview_scaling.moc"
