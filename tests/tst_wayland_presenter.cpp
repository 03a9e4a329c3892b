// SPDX-License-Identifier: GPL-2.0-or-later
// Pictures laid over a toolkit window on Wayland from outside the UI thread: shown from the
// shared blocks they were written into, let go of once the compositor is done with them, copied
// (centred, black around, cut where larger) when they are not in a block or do not fit the window,
// shown again when the window comes back, and never a request the compositor would end the
// connection for. Run on weston (tests/helpers/on-wayland); what the screen shows is read with
// weston's screenshooter.

#include "WaylandScreen.h"

#include "media/detail/WaylandPresenter.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QtTest>

#include <cstring>
#include <memory>
#include <vector>

using media::WaylandPresenter;

namespace {

// A toolkit window painted black, as the preview's picture window is under the pictures.
class BlackWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(QRect(QPoint(), size()), Qt::black); }
};

// A picture of w x h in Qt's RGB32 (B, G, R, x in memory, as the presenter wants it): a colour
// ramp that differs at every pixel along a row, over `tint`.
QImage Pattern(int w, int h, int tint)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x * 3 + tint) & 0xff, (y * 5 + tint) & 0xff, (x + y + 40) & 0xff));
    return img;
}

// `picture` centred in a black window of `window`, cut where it is larger.
QImage Centred(const QImage &picture, QSize window)
{
    QImage out(window, QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter(&out).drawImage((window.width() - picture.width()) / 2, (window.height() - picture.height()) / 2,
                             picture);
    return out;
}

// Waits until the screen shows `expected` somewhere, pixel for pixel; the last count of pixels
// that differed, -1 when it was nowhere.
int WaitForScreen(const QImage &expected)
{
    int differing = -1;
    const bool found = QTest::qWaitFor(
        [&] { return (differing = testsupport::DifferingWhereFound(testsupport::WaylandScreen(), expected)) == 0; },
        3000);
    return found ? 0 : differing;
}

} // namespace

class TstWaylandPresenter : public QObject {
    Q_OBJECT

    std::unique_ptr<BlackWindow> window_;
    std::unique_ptr<WaylandPresenter> p_;
    const QSize size_{320, 240};

    // The presenter over a shown window of size_; fails the test where the window system is not
    // Wayland.
    bool start()
    {
        window_ = std::make_unique<BlackWindow>();
        window_->resize(size_);
        window_->show();
        if (!QTest::qWaitForWindowExposed(window_.get()))
            return false;
        p_ = WaylandPresenter::Create(window_.get());
        if (!p_)
            return false;
        p_->SetWindowSize(size_ * window_->devicePixelRatio());
        p_->SetShown(true);
        return p_->Drawing();
    }

    // A shared block holding `img`, rows at its own stride.
    std::uint8_t *blockWith(const QImage &img)
    {
        std::uint8_t *b = p_->AllocateShared(std::size_t(img.sizeInBytes()));
        if (b)
            std::memcpy(b, img.constBits(), std::size_t(img.sizeInBytes()));
        return b;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("wayland"))
            QSKIP("needs Qt's wayland platform (tests/helpers/on-wayland)");
        if (testsupport::WaylandScreen().isNull())
            QSKIP("needs a compositor whose screen can be read (weston --debug)");
    }

    void cleanup()
    {
        p_.reset();
        window_.reset();
    }

    // Pictures in shared blocks go to the screen as they are; the compositor lets go of each once
    // the next has taken its place, never of the one on the screen.
    void blocksShownInPlaceAndSettledWhenReplaced()
    {
        QVERIFY(start());
        const QImage a = Pattern(size_.width(), size_.height(), 0);
        const QImage b = Pattern(size_.width(), size_.height(), 90);
        std::uint8_t *blockA = blockWith(a);
        std::uint8_t *blockB = blockWith(b);
        QVERIFY(blockA && blockB);
        QVERIFY(p_->Present(blockA, int(a.bytesPerLine()), a.width(), a.height()));
        QCOMPARE(WaitForScreen(a), 0);
        QVERIFY(!p_->Settled(blockA));
        QVERIFY(p_->Present(blockB, int(b.bytesPerLine()), b.width(), b.height()));
        QVERIFY(QTest::qWaitFor([&] { return p_->Settled(blockA); }, 3000));
        QCOMPARE(WaitForScreen(b), 0);
        QTest::qWait(200);
        QVERIFY2(!p_->Settled(blockB), "the picture on the screen was let go of");
        // Memory that is no block is always settled.
        const std::uint8_t elsewhere[16] = {};
        QVERIFY(p_->Settled(elsewhere));
        QVERIFY(p_->Drawing());
        p_->FreeShared(blockA);
        p_->FreeShared(blockB);
        QVERIFY(p_->Drawing());
    }

    // Pictures that do not fit the window, or lie outside any block, are copied: centred in the
    // window with black around them, cut where they are larger, and the caller's memory is free
    // again once Present returns (it is overwritten here at once).
    void copiedCentredAndCut_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<bool>("inBlock");
        QTest::newRow("smaller, plain memory") << QSize(200, 100) << false;
        QTest::newRow("window's size, plain memory") << QSize(320, 240) << false;
        QTest::newRow("smaller, in a block") << QSize(160, 240) << true;
        QTest::newRow("larger than the window") << QSize(400, 300) << false;
        QTest::newRow("odd sizes") << QSize(201, 77) << false;
    }
    void copiedCentredAndCut()
    {
        QFETCH(QSize, picture);
        QFETCH(bool, inBlock);
        QVERIFY(start());
        const QImage img = Pattern(picture.width(), picture.height(), 30);
        std::vector<std::uint8_t> plain(img.constBits(), img.constBits() + img.sizeInBytes());
        std::uint8_t *data = inBlock ? blockWith(img) : plain.data();
        QVERIFY(data);
        QVERIFY(p_->Present(data, int(img.bytesPerLine()), img.width(), img.height()));
        if (!inBlock)
            std::fill(plain.begin(), plain.end(), 0xff);
        QCOMPARE(WaitForScreen(Centred(img, size_)), 0);
        QVERIFY(p_->Drawing());
        if (inBlock) {
            QVERIFY(p_->Settled(data));
            p_->FreeShared(data);
        }
    }

    // Hidden, the pictures' surface goes with the window's; shown again, the last picture is back
    // over the new one without a new Present, and pictures are shown there again. Several times.
    void hiddenAndShownAgain()
    {
        QVERIFY(start());
        const QImage a = Pattern(size_.width(), size_.height(), 10);
        std::uint8_t *block = blockWith(a);
        QVERIFY(block);
        QVERIFY(p_->Present(block, int(a.bytesPerLine()), a.width(), a.height()));
        QCOMPARE(WaitForScreen(a), 0);
        for (int round = 0; round < 3; ++round) {
            p_->SetShown(false);
            window_->hide();
            QTRY_VERIFY(!window_->isExposed());
            window_->show();
            QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
            p_->SetShown(true);
            QCOMPARE(WaitForScreen(a), 0);
            QVERIFY(p_->Drawing());
        }
        const QImage b = Pattern(size_.width(), size_.height(), 120);
        std::vector<std::uint8_t> plain(b.constBits(), b.constBits() + b.sizeInBytes());
        QVERIFY(p_->Present(plain.data(), int(b.bytesPerLine()), b.width(), b.height()));
        QCOMPARE(WaitForScreen(b), 0);
        // The block went from the screen with the surface it was shown in.
        QVERIFY(QTest::qWaitFor([&] { return p_->Settled(block); }, 3000));
        p_->FreeShared(block);
    }

    // What cannot be shown is refused without a word to the compositor, and the presenter goes
    // on; once detached it shows nothing more.
    void refusesAndDetaches()
    {
        QVERIFY(start());
        const QImage img = Pattern(64, 48, 0);
        QVERIFY(!p_->Present(nullptr, 256, 64, 48));
        QVERIFY(!p_->Present(img.constBits(), 256, 0, 48));
        QVERIFY(!p_->Present(img.constBits(), 100, 64, 48));
        QVERIFY(!p_->Present(img.constBits(), 256, 64, -1));
        QVERIFY(!p_->AllocateShared(0));
        QVERIFY(p_->Drawing());
        QVERIFY(p_->Present(img.constBits(), int(img.bytesPerLine()), img.width(), img.height()));
        QCOMPARE(WaitForScreen(Centred(img, size_)), 0);
        // Cleared, the window's own black is all there is.
        p_->Clear();
        QImage black(size_, QImage::Format_RGB32);
        black.fill(Qt::black);
        QVERIFY(QTest::qWaitFor(
            [&] { return testsupport::DifferingWhereFound(testsupport::WaylandScreen(), Centred(img, size_)) != 0; },
            3000));
        QCOMPARE(WaitForScreen(black), 0);
        p_->Detach();
        QVERIFY(!p_->Drawing());
        QVERIFY(!p_->Present(img.constBits(), int(img.bytesPerLine()), img.width(), img.height()));
        // Blocks may still be handed back after that.
        std::uint8_t *late = p_->AllocateShared(1024);
        if (late)
            p_->FreeShared(late);
    }
};

QTEST_MAIN(TstWaylandPresenter)
#include "tst_wayland_presenter.moc"
