// SPDX-License-Identifier: GPL-2.0-or-later
// Drawing the preview into a native X11 window: each case starts a private X server, makes a
// window on it and reads back what the server shows.
#include "media/detail/XcbPresenter.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using media::XcbPresenter;

namespace {

// A private X server on a free display, with the extra arguments given.
struct XServer {
    QProcess proc;
    QByteArray display;

    bool start(const QStringList &extra)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return false;
        QStringList args{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")};
        args += extra;
        proc.start(xvfb, args);
        if (!proc.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100 && !proc.canReadLine(); ++i)
            proc.waitForReadyRead(100);
        display = ":" + proc.readLine().trimmed();
        return display.size() > 1;
    }
    void stop()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(5000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
    }
    ~XServer() { stop(); }
};

struct Connection {
    xcb_connection_t *c = nullptr;
    xcb_screen_t *screen = nullptr;
    explicit Connection(const QByteArray &display)
    {
        c = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(c))
            return;
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return screen != nullptr; }

    // A mapped top-level window with a white background, so that whatever stays undrawn shows.
    xcb_window_t window(int w, int h)
    {
        const xcb_window_t id = xcb_generate_id(c);
        const uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, id);
        sync();
        return id;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    // The window's pixels as 0xRRGGBB values, row by row.
    std::vector<uint32_t> pixels(xcb_window_t win, int w, int h)
    {
        std::vector<uint32_t> out;
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr);
        if (!r)
            return out;
        const uint8_t *data = xcb_get_image_data(r);
        const int stride = xcb_get_image_data_length(r) / h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t *p = data + y * stride + x * 4;
                out.push_back(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
            }
        std::free(r);
        return out;
    }
};

// A picture in which every pixel differs from its neighbours and from black and white.
std::vector<uint8_t> Pattern(int w, int h, int stride)
{
    std::vector<uint8_t> b(size_t(stride) * size_t(h), 0x5a);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = b.data() + y * stride + x * 4;
            p[0] = uint8_t(10 + x % 200); // blue
            p[1] = uint8_t(20 + y % 200); // green
            p[2] = 0x80;                  // red
            p[3] = 0xff;
        }
    return b;
}

uint32_t PatternAt(int x, int y)
{
    return 0x800000u | uint32_t(20 + y % 200) << 8 | uint32_t(10 + x % 200);
}

// Where the window is not what a centred picture of pw x ph with black around it makes, or empty.
QString Mismatch(const std::vector<uint32_t> &px, int ww, int wh, int pw, int ph)
{
    if (px.size() != size_t(ww) * size_t(wh))
        return QStringLiteral("no image read back");
    const int x0 = (ww - pw) / 2, y0 = (wh - ph) / 2;
    for (int y = 0; y < wh; ++y)
        for (int x = 0; x < ww; ++x) {
            const bool inside = x >= x0 && x < x0 + pw && y >= y0 && y < y0 + ph;
            const uint32_t want = inside ? PatternAt(x - x0, y - y0) : 0u;
            const uint32_t got = px[size_t(y) * size_t(ww) + size_t(x)];
            if (got != want)
                return QStringLiteral("at %1,%2: %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(got, 6, 16, QLatin1Char('0'))
                    .arg(want, 6, 16, QLatin1Char('0'));
        }
    return {};
}

// A private X server with one mapped window on it and a presenter drawing into that window.
struct Stage {
    XServer server;
    std::unique_ptr<Connection> conn;
    xcb_window_t win = 0;
    QSize size;
    std::unique_ptr<XcbPresenter> p;

    // Empty when all is there, "skip" without Xvfb, else what is missing. `screen` as Xvfb takes it.
    QString start(QSize window, const QString &screen = QStringLiteral("640x480x24"))
    {
        if (!server.start({QStringLiteral("-screen"), QStringLiteral("0"), screen}))
            return QStringLiteral("skip");
        conn = std::make_unique<Connection>(server.display);
        if (!conn->ok())
            return QStringLiteral("no connection to the server");
        size = window;
        win = conn->window(window.width(), window.height());
        p = XcbPresenter::Create(conn->c, win);
        if (!p)
            return QStringLiteral("no presenter for a true colour window");
        p->SetWindowSize(window);
        return {};
    }
    // Where the window is not a centred picture of `picture` (with black around it), or empty.
    QString mismatch(QSize picture)
    {
        return Mismatch(conn->pixels(win, size.width(), size.height()), size.width(), size.height(), picture.width(),
                        picture.height());
    }
    void resize(QSize window)
    {
        const uint32_t wh[] = {uint32_t(window.width()), uint32_t(window.height())};
        xcb_configure_window(conn->c, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, wh);
        conn->sync();
        size = window;
        p->SetWindowSize(window);
    }
};

#define START_STAGE(stage, ...)                                                                                 \
    do {                                                                                                         \
        const QString why = (stage).start(__VA_ARGS__);                                                          \
        if (why == QLatin1String("skip"))                                                                        \
            QSKIP("needs Xvfb");                                                                                 \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                                                \
    } while (false)

} // namespace

class TestXcbPresenter : public QObject {
    Q_OBJECT
private slots:
    // The picture lands centred, pixel for pixel, with black bars and nothing else around it:
    // copied into the presenter's own shared segment, or drawn from a shared block of the caller's
    // without a copy. An expose draws it again; once cleared, the window is black.
    void drawsCentredWithBars_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("padding"); // bytes past each row in the caller's buffer
        QTest::addColumn<bool>("block");  // the picture written into a block from AllocateShared
        QTest::newRow("letterbox, copied") << QSize(10, 6) << QSize(4, 2) << 0 << false;
        QTest::newRow("pillarbox, padded rows, copied") << QSize(9, 8) << QSize(3, 8) << 12 << false;
        QTest::newRow("exact fit, copied") << QSize(16, 9) << QSize(16, 9) << 0 << false;
        QTest::newRow("letterbox, shared block") << QSize(10, 6) << QSize(4, 2) << 0 << true;
        QTest::newRow("pillarbox, padded rows, shared block") << QSize(9, 8) << QSize(3, 8) << 12 << true;
        QTest::newRow("larger than the window, shared block") << QSize(6, 4) << QSize(10, 4) << 0 << true;
    }
    void drawsCentredWithBars()
    {
        QFETCH(QSize, window);
        QFETCH(QSize, picture);
        QFETCH(int, padding);
        QFETCH(bool, block);
        Stage stage;
        // The screen holds the whole window, so that all of it can be read back.
        START_STAGE(stage, window, QStringLiteral("%1x%2x24").arg(window.width() + 16).arg(window.height() + 16));
        XcbPresenter &p = *stage.p;
        QCOMPARE(QByteArray(p.Format()), QByteArray("BGRx"));
        QVERIFY(p.Drawing());

        const int stride = picture.width() * 4 + padding;
        const std::vector<uint8_t> frame = Pattern(picture.width(), picture.height(), stride);
        uint8_t *shared = nullptr;
        if (block) {
            shared = p.AllocateShared(frame.size() + 64);
            QVERIFY(shared);
            // Not at the block's start: a picture may lie anywhere in it.
            std::memcpy(shared + 64, frame.data(), frame.size());
            QVERIFY(p.Present(shared + 64, stride, picture.width(), picture.height()));
        } else {
            QVERIFY(p.AllocateShared(0) == nullptr);
            QVERIFY(p.Present(frame.data(), stride, picture.width(), picture.height()));
        }
        QString bad = stage.mismatch(picture);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));

        // Uncovered (the server paints the background back): drawn again from what was kept.
        xcb_clear_area(stage.conn->c, 0, stage.win, 0, 0, 0, 0);
        stage.conn->sync();
        QVERIFY(!stage.mismatch(picture).isEmpty());
        p.Redraw();
        bad = stage.mismatch(picture);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));

        // A block given back takes its picture with it; so does Clear.
        if (shared)
            p.FreeShared(shared);
        else
            p.Clear();
        p.Redraw();
        bad = stage.mismatch(QSize());
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
    }

    // The window grows while pictures of the old size still come (the scaler has not caught up):
    // the next picture is centred in the new size with bars all round; the window shrinks back and
    // the picture fills it again.
    void followsTheWindowsSize()
    {
        Stage stage;
        START_STAGE(stage, QSize(8, 6));
        const std::vector<uint8_t> frame = Pattern(8, 6, 8 * 4);
        for (const QSize &window : {QSize(8, 6), QSize(14, 10), QSize(8, 6)}) {
            stage.resize(window);
            QVERIFY(stage.p->Present(frame.data(), 8 * 4, 8, 6));
            const QString bad = stage.mismatch(QSize(8, 6));
            QVERIFY2(bad.isEmpty(), qPrintable(QStringLiteral("in %1x%2: ").arg(window.width()).arg(window.height()) + bad));
        }
    }

    // Once detached (its window is about to go), nothing more is drawn into the window, whatever
    // is presented or redrawn, and the caller hears that the widget must paint.
    void drawsNothingOnceDetached()
    {
        Stage stage;
        START_STAGE(stage, QSize(10, 6));
        XcbPresenter &p = *stage.p;
        const std::vector<uint8_t> frame = Pattern(4, 2, 4 * 4);
        uint8_t *shared = p.AllocateShared(frame.size());
        QVERIFY(shared);
        std::memcpy(shared, frame.data(), frame.size());
        QVERIFY(p.Present(shared, 4 * 4, 4, 2));
        p.Detach();
        QVERIFY(!p.Drawing());
        xcb_clear_area(stage.conn->c, 0, stage.win, 0, 0, 0, 0);
        stage.conn->sync();
        QVERIFY(!p.Present(shared, 4 * 4, 4, 2));
        QVERIFY(!p.Present(frame.data(), 4 * 4, 4, 2));
        p.Redraw();
        stage.conn->sync();
        // Still the window's white background everywhere.
        const std::vector<uint32_t> px = stage.conn->pixels(stage.win, 10, 6);
        QCOMPARE(int(px.size()), 60);
        for (uint32_t v : px)
            QCOMPARE(v, 0xffffffu);
        // The block is still given back (once the server has read what was drawn from it).
        p.FreeShared(shared);
        QVERIFY(p.Settled(shared));
    }

    // A shared block is the caller's again only once the server is known to have read every
    // picture drawn from it; the round trips that tell are not asked for after every picture, so
    // right after a picture its block is still out, and some pictures later it is back.
    void sharedBlocksSettleOnceRead()
    {
        Stage stage;
        START_STAGE(stage, QSize(64, 48));
        XcbPresenter *p = stage.p.get();
        const std::vector<uint8_t> frame = Pattern(32, 24, 32 * 4);
        std::vector<uint8_t *> blocks;
        for (int i = 0; i < 4; ++i) {
            blocks.push_back(p->AllocateShared(frame.size()));
            QVERIFY(blocks.back());
            std::memcpy(blocks.back(), frame.data(), frame.size());
        }
        QVERIFY(p->Settled(blocks[0])); // nothing drawn from it yet
        QVERIFY(p->Settled(frame.data())); // not a block
        p->Present(blocks[0], 32 * 4, 32, 24);
        QVERIFY(!p->Settled(blocks[0]));
        p->Present(blocks[1], 32 * 4, 32, 24);
        p->Present(blocks[2], 32 * 4, 32, 24);
        QTRY_VERIFY_WITH_TIMEOUT(p->Settled(blocks[0]) && p->Settled(blocks[1]), 5000);
        p->Present(blocks[3], 32 * 4, 32, 24);
        QVERIFY(!p->Settled(blocks[3]));
        const QString bad = stage.mismatch(QSize(32, 24));
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        for (uint8_t *b : blocks)
            p->FreeShared(b);
    }

    // Where the presenter could not draw as it should, it declines, and the widget paints: an
    // 8-bit palette display, a server without shared memory (a display elsewhere on the network,
    // where every picture would go through the socket anyway), no window.
    void declines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("noWindow");
        QTest::newRow("palette display") << QStringList{QStringLiteral("-screen"), QStringLiteral("0"),
                                                        QStringLiteral("320x240x8")}
                                         << false;
        QTest::newRow("no shared memory")
            << QStringList{QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x240x24"),
                           QStringLiteral("-extension"), QStringLiteral("MIT-SHM")}
            << false;
        QTest::newRow("no window") << QStringList{QStringLiteral("-screen"), QStringLiteral("0"),
                                                  QStringLiteral("320x240x24")}
                                   << true;
    }
    void declines()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, noWindow);
        XServer server;
        if (!server.start(args))
            QSKIP("needs Xvfb");
        Connection conn(server.display);
        QVERIFY(conn.ok());
        const xcb_window_t win = noWindow ? 0 : conn.window(16, 16);
        QVERIFY(!XcbPresenter::Create(conn.c, win));
    }

    // The display goes away while pictures are being drawn: every call returns, nothing ends the
    // process (the toolkit decides what a lost display means), and the presenter goes quietly.
    void displayGoneMidStream()
    {
        Stage stage;
        START_STAGE(stage, QSize(64, 48));
        std::unique_ptr<XcbPresenter> p = std::move(stage.p);
        const std::vector<uint8_t> small = Pattern(32, 24, 32 * 4);
        const std::vector<uint8_t> large = Pattern(64, 48, 64 * 4);
        QVERIFY(p->Present(small.data(), 32 * 4, 32, 24));
        stage.server.stop();
        // A larger picture asks for a new shared segment on the dead connection as well.
        for (int i = 0; i < 5; ++i) {
            p->Present(small.data(), 32 * 4, 32, 24);
            p->Present(large.data(), 64 * 4, 64, 48);
            p->Redraw();
        }
        QVERIFY(xcb_connection_has_error(stage.conn->c));
        QVERIFY(!p->Drawing());
        QVERIFY(!p->Present(small.data(), 32 * 4, 32, 24));
        p.reset();
    }
};

QTEST_GUILESS_MAIN(TestXcbPresenter)
#include "tst_xcb_presenter.moc"
