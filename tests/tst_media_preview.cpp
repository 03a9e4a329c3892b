// SPDX-License-Identifier: GPL-2.0-or-later
// The preview path on the virtual camera: frames through the grabber to the window, chosen formats,
// and the grabber's snapshot conditions (where the picture lands in the window:
// tst_preview_scaling).

#include "media_rig.h"

#include "records/Bitmap.h"
#include "records/MediaErrors.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QImage>
#include <QtTest>

using mediatest::Rig;

namespace {

// A bitmap whose content shows whether GetBitmap touched it.
TBitmap sentinel()
{
    TBitmap b;
    BITMAPINFOHEADER h;
    h.biWidth = 1;
    h.biHeight = 1;
    h.biBitCount = 24;
    const uint8_t px[4] = {1, 2, 3, 0};
    b.Assign(h, px, sizeof px);
    return b;
}

bool untouched(const TBitmap &b)
{
    return b.Width() == 1 && b.Height() == 1 && b.Bits().size() == 4 && b.Bits()[0] == 1 && b.Bits()[2] == 3;
}

bool waitForFrames(TVideoWindow &w, quint64 n, int ms = 10000)
{
    return QTest::qWaitFor([&] { return w.FramesPainted() >= n; }, ms);
}

} // namespace

class TstMediaPreview : public QObject {
    Q_OBJECT
private slots:
    void init() { virtualdev::ResetDefaults(); }

    void chosenFormatReachesGrabberAndWindow_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("raw 320x240") << "YUY2 320x240" << QSize(320, 240);
        QTest::newRow("raw 640x480") << "YUY2 640x480" << QSize(640, 480);
        QTest::newRow("mjpeg 1280x720") << "MJPG 1280x720" << QSize(1280, 720);
    }
    void chosenFormatReachesGrabberAndWindow()
    {
        QFETCH(QString, format);
        QFETCH(QSize, size);
        Rig rig;
        rig.VideoWindow1->resize(320, 240);
        rig.VideoWindow1->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.VideoWindow1.get()));
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.ApplyVideoFormat(format));
        QVERIFY(rig.RenderPreview());
        rig.graph.Play();
        QVERIFY(waitForFrames(*rig.VideoWindow1, 3));
        TBitmap bmp;
        QVERIFY(rig.SampleGrabber1.GetBitmap(bmp));
        QCOMPARE(QSize(bmp.Width(), bmp.Height()), size);
        QCOMPARE(bmp.Header().biBitCount, uint16_t(24));
        QCOMPARE(bmp.Header().biCompression, BI_RGB);
        QCOMPARE(bmp.Header().biHeight, -size.height()); // rows as the frame holds them: top first
        QCOMPARE(bmp.Bits().size(), size_t((size.width() * 3 + 3) / 4 * 4 * size.height()));
        QVERIFY(!bmp.ToImage().isNull());
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QVERIFY(!rig.VideoWindow1->HasFrame());
    }

    void hiddenWindowPaintsNothing()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.RenderPreview());
        rig.graph.Play();
        // Frames arrive (the grabber sees them) but a hidden widget does not paint.
        TBitmap bmp;
        QVERIFY(QTest::qWaitFor([&] { return rig.SampleGrabber1.GetBitmap(bmp); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return rig.VideoWindow1->HasFrame(); }, 5000));
        QCOMPARE(rig.VideoWindow1->FramesPainted(), quint64(0));
        rig.VideoWindow1->show();
        QVERIFY(waitForFrames(*rig.VideoWindow1, 2));
    }

    // Each unmet condition leaves the bitmap as it was.
    void getBitmapConditions()
    {
        Rig rig;
        TBitmap bmp = sentinel();
        QVERIFY(!rig.SampleGrabber1.GetBitmap(bmp)); // inactive
        QVERIFY(untouched(bmp));
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(!rig.SampleGrabber1.GetBitmap(bmp)); // not connected
        QVERIFY(untouched(bmp));
        QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
        QVERIFY(rig.RenderPreview());
        QVERIFY(!rig.SampleGrabber1.GetBitmap(bmp)); // connected, never run
        QVERIFY(untouched(bmp));
        rig.graph.Play();
        QVERIFY(QTest::qWaitFor([&] { return rig.SampleGrabber1.GetBitmap(bmp); }, 10000));
        QCOMPARE(bmp.Width(), 320);
        rig.graph.Stop();
        rig.graph.SetActive(false);
        TBitmap after = sentinel();
        QVERIFY(!rig.SampleGrabber1.GetBitmap(after)); // inactive again
        QVERIFY(untouched(after));

        // A new activation starts without a sample: connected but not run gives nothing.
        rig.graph.SetActive(true);
        QVERIFY(rig.RenderPreview());
        QVERIFY(!rig.SampleGrabber1.GetBitmap(after));
        QVERIFY(untouched(after));
    }

    // The preview can be stopped and run again within one activation.
    void stopAndPlayAgain()
    {
        Rig rig;
        rig.VideoWindow1->show();
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.RenderPreview());
        rig.graph.Play();
        QVERIFY(waitForFrames(*rig.VideoWindow1, 2));
        rig.graph.Stop();
        const quint64 n = rig.VideoWindow1->FramesPainted();
        rig.graph.Play();
        QVERIFY(waitForFrames(*rig.VideoWindow1, n + 2));
        rig.graph.Stop();
    }
};

MEDIA_TEST_MAIN(TstMediaPreview)
#include "tst_media_preview.moc"
