// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/XcbPresenter.h"

#include <QGuiApplication>
#include <QRect>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace media {

namespace {

template <typename T>
struct Reply {
    T *p = nullptr;
    explicit Reply(T *r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// A visual whose pixels are 8-bit red, green and blue in a 32-bit word.
bool IsPlainTrueColour(const xcb_setup_t *setup, xcb_visualid_t visual, std::uint8_t depth)
{
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != depth)
                continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == visual)
                    return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000u &&
                           v.data->green_mask == 0xff00u && v.data->blue_mask == 0xffu;
        }
    return false;
}

bool ThirtyTwoBitsPerPixel(const xcb_setup_t *setup, std::uint8_t depth)
{
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth)
            return f.data->bits_per_pixel == 32 && f.data->scanline_pad <= 32;
    return false;
}

} // namespace

// A shared memory segment, attached on both sides.
struct Segment {
    std::uint8_t *addr = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;
    // The number of the last drawing made from it.
    std::uint64_t lastDrawing = 0;
};

// A round trip is asked for after every this many drawings from shared blocks; each answer wakes
// the toolkit's X event thread, so one per picture would cost it a wakeup 30 times a second.
constexpr std::uint64_t kDrawingsPerRoundTrip = 3;

struct XcbPresenter::State {
    xcb_connection_t *conn = nullptr;
    xcb_gcontext_t gc = 0;
    std::uint8_t depth = 24;
    const char *format = "BGRx";

    // The window's size, apart from `mutex`: setting it never waits for a drawing.
    std::mutex sizeMutex;
    QSize windowSize;
    // An expose came while a picture was being drawn: the next is drawn with its bars.
    std::atomic<bool> redrawAsked{false};
    std::atomic<bool> drawing{true};

    std::mutex mutex;
    // 0 once detached.
    xcb_window_t window = 0;
    // Blocks handed out, which pictures are drawn from without a copy.
    std::vector<Segment> blocks;
    // Where pictures from elsewhere are copied to.
    Segment own;
    // The kept picture: in segment `keptSeg` at `keptOffset`, `keptStride` pixels a row.
    int width = 0, height = 0;
    bool holding = false;
    xcb_shm_seg_t keptSeg = 0;
    std::uint32_t keptOffset = 0;
    int keptStride = 0;
    // Where the bars were last drawn: they are drawn again only when that changes (or on Redraw).
    QRect barsPicture;
    QSize barsWindow;
    // Drawings are numbered from 1. A round trip asked for after drawing `asked`: once its answer
    // is in, the server has read every drawing up to there (`read`). Answers are collected when
    // they have arrived, without waiting, so the streaming thread does not wait on the server;
    // only one round trip is out at a time, which bounds the drawings on their way.
    std::uint64_t drawings = 0, asked = 0, read = 0;
    bool syncPending = false;
    xcb_get_input_focus_cookie_t syncCookie{};

    bool broken() const { return xcb_connection_has_error(conn) != 0; }

    void stopDrawing() { drawing = false; }

    void ask()
    {
        syncCookie = xcb_get_input_focus(conn);
        asked = drawings;
        syncPending = true;
    }

    // The answer to the round trip that is out, if it has arrived (or `wait`ing for it). On a
    // broken connection it counts as in: nothing reads the blocks any more.
    void collect(bool wait)
    {
        if (!syncPending)
            return;
        if (wait) {
            std::free(xcb_get_input_focus_reply(conn, syncCookie, nullptr));
        } else {
            void *reply = nullptr;
            xcb_generic_error_t *error = nullptr;
            if (!xcb_poll_for_reply(conn, syncCookie.sequence, &reply, &error))
                return;
            std::free(reply);
            std::free(error);
        }
        syncPending = false;
        read = asked;
    }

    // With the mutex held: the server has read whatever was drawn so far.
    void settle()
    {
        if (read >= drawings)
            return;
        collect(true);
        if (read >= drawings || broken())
            return;
        ask();
        xcb_flush(conn);
        collect(true);
    }

    void release(Segment &s)
    {
        // The server may still be reading it.
        settle();
        if (s.seg)
            xcb_shm_detach(conn, s.seg);
        if (s.addr)
            shmdt(s.addr);
        s = {};
    }

    // A new segment of `bytes`, attached on the server; empty when none is to be had.
    Segment attachSegment(std::size_t bytes)
    {
        Segment out;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return out;
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return out;
        }
        const xcb_shm_seg_t s = xcb_generate_id(conn);
        xcb_generic_error_t *err = xcb_request_check(conn, xcb_shm_attach_checked(conn, s, std::uint32_t(id), 1));
        // Both sides are attached (or the server refused): the segment goes once both let go.
        shmctl(id, IPC_RMID, nullptr);
        if (err || broken()) {
            std::free(err);
            shmdt(addr);
            return out;
        }
        out.addr = static_cast<std::uint8_t *>(addr);
        out.size = bytes;
        out.seg = s;
        return out;
    }

    // Room for a copied picture of `bytes`; null when there is none to be had, and then nothing
    // is drawn any more (the widget paints).
    std::uint8_t *reserveCopy(std::size_t bytes)
    {
        if (own.addr && own.size >= bytes)
            return own.addr;
        if (keptSeg && keptSeg == own.seg)
            holding = false;
        release(own);
        own = attachSegment(bytes);
        if (!own.addr)
            stopDrawing();
        return own.addr;
    }

    const Segment *blockOf(const std::uint8_t *p, std::size_t bytes) const
    {
        for (const Segment &b : blocks)
            if (p >= b.addr && bytes <= b.size && std::size_t(p - b.addr) <= b.size - bytes)
                return &b;
        return nullptr;
    }

    // With the mutex held. The bars are drawn when `bars` is set or where they have moved. Waits
    // for the server only when `mayWait` and drawings would otherwise pile up unread.
    void draw(bool bars, bool mayWait)
    {
        // The round trip asked for the drawings before is collected first, waited for only when
        // the next one is due and it is still out: no more than two rounds of drawings on their way.
        collect(mayWait && syncPending && drawings - asked >= kDrawingsPerRoundTrip);
        if (broken() || !window)
            return;
        QSize win;
        {
            std::lock_guard<std::mutex> lock(sizeMutex);
            win = windowSize;
        }
        const int ww = win.isEmpty() ? width : win.width();
        const int wh = win.isEmpty() ? height : win.height();
        const int w = holding ? width : 0;
        const int h = holding ? height : 0;
        const int x = (ww - w) / 2;
        const int y = (wh - h) / 2;
        if (w > 0 && h > 0) {
            for (Segment &b : blocks)
                if (b.seg == keptSeg)
                    b.lastDrawing = drawings + 1;
            xcb_shm_put_image(conn, window, gc, std::uint16_t(keptStride), std::uint16_t(h), 0, 0, std::uint16_t(w),
                              std::uint16_t(h), std::int16_t(x), std::int16_t(y), depth, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              0, keptSeg, keptOffset);
        }
        const QRect picture(x, y, w, h);
        if (bars || picture != barsPicture || QSize(ww, wh) != barsWindow) {
            barsPicture = picture;
            barsWindow = QSize(ww, wh);
            // Above and below the picture across the window, and beside it.
            std::vector<xcb_rectangle_t> rects;
            auto bar = [&](int bx, int by, int bw, int bh) {
                if (bw > 0 && bh > 0)
                    rects.push_back({std::int16_t(bx), std::int16_t(by), std::uint16_t(bw), std::uint16_t(bh)});
            };
            if (w > 0 && h > 0) {
                bar(0, 0, ww, y);
                bar(0, y + h, ww, wh - y - h);
                bar(0, std::max(y, 0), x, std::min(h, wh));
                bar(x + w, std::max(y, 0), ww - x - w, std::min(h, wh));
            } else {
                bar(0, 0, ww, wh);
            }
            if (!rects.empty())
                xcb_poly_fill_rectangle(conn, window, gc, std::uint32_t(rects.size()), rects.data());
        }
        ++drawings;
        // A picture copied to our own segment is followed by a round trip each time: the next copy
        // waits for it before it overwrites the segment.
        const bool fromBlock = keptSeg && keptSeg != own.seg && w > 0 && h > 0;
        if (!syncPending && (!fromBlock || drawings - read >= kDrawingsPerRoundTrip))
            ask();
        xcb_flush(conn);
    }
};

XcbPresenter::XcbPresenter(std::unique_ptr<State> s) : s_(std::move(s)) {}

std::unique_ptr<XcbPresenter> XcbPresenter::Create(std::uintptr_t window)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !window)
        return {};
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return {};
    return Create(x11->connection(), std::uint32_t(window));
}

std::unique_ptr<XcbPresenter> XcbPresenter::Create(xcb_connection_t *conn, std::uint32_t window)
{
    if (!conn || xcb_connection_has_error(conn) || !window)
        return {};
    // Without shared memory (a display elsewhere on the network) every picture would go through
    // the socket: the toolkit's own painting does that as well as anything here.
    const xcb_query_extension_reply_t *shm = xcb_get_extension_data(conn, &xcb_shm_id);
    if (!shm || !shm->present)
        return {};
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    Reply<xcb_get_geometry_reply_t> geom(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
    if (!attrs || !geom)
        return {};
    const xcb_setup_t *setup = xcb_get_setup(conn);
    const std::uint8_t depth = geom->depth;
    if ((depth != 24 && depth != 32) || !IsPlainTrueColour(setup, attrs->visual, depth) ||
        !ThirtyTwoBitsPerPixel(setup, depth))
        return {};
    auto s = std::make_unique<State>();
    s->conn = conn;
    s->window = window;
    s->depth = depth;
    // Pixels are 32-bit words in the server's byte order; at depth 32 the top byte is alpha, and
    // the converter makes it opaque.
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    s->format = depth == 32 ? (lsb ? "BGRA" : "ARGB") : (lsb ? "BGRx" : "xRGB");
    s->gc = xcb_generate_id(conn);
    const std::uint32_t values[] = {depth == 32 ? 0xff000000u : 0u, 0u};
    xcb_create_gc(conn, s->gc, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    xcb_flush(conn);
    return std::unique_ptr<XcbPresenter>(new XcbPresenter(std::move(s)));
}

XcbPresenter::~XcbPresenter()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->release(s_->own);
    for (Segment &b : s_->blocks)
        s_->release(b);
    xcb_free_gc(s_->conn, s_->gc);
    xcb_flush(s_->conn);
}

const char *XcbPresenter::Format() const
{
    return s_->format;
}

void XcbPresenter::SetWindowSize(QSize px)
{
    std::lock_guard<std::mutex> lock(s_->sizeMutex);
    s_->windowSize = px;
}

bool XcbPresenter::Present(const std::uint8_t *data, int stride, int width, int height)
{
    if (!data || width <= 0 || height <= 0 || width > 32767 || height > 32767 || stride < width * 4)
        return false;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->drawing || !s_->window || s_->broken())
        return false;
    const std::size_t rowBytes = std::size_t(width) * 4;
    const std::size_t spanBytes = std::size_t(stride) * std::size_t(height - 1) + rowBytes;
    const Segment *block = stride % 4 == 0 && stride / 4 <= 32767 ? s_->blockOf(data, spanBytes) : nullptr;
    if (block) {
        s_->keptSeg = block->seg;
        s_->keptOffset = std::uint32_t(data - block->addr);
        s_->keptStride = stride / 4;
    } else {
        // The copy goes where the last picture may lie: the server must be done with it.
        s_->settle();
        std::uint8_t *dst = s_->reserveCopy(rowBytes * std::size_t(height));
        if (!dst)
            return false;
        if (std::size_t(stride) == rowBytes) {
            std::memcpy(dst, data, rowBytes * std::size_t(height));
        } else {
            for (int row = 0; row < height; ++row)
                std::memcpy(dst + rowBytes * std::size_t(row), data + std::size_t(stride) * std::size_t(row),
                            rowBytes);
        }
        s_->keptSeg = s_->own.seg;
        s_->keptOffset = 0;
        s_->keptStride = width;
    }
    s_->width = width;
    s_->height = height;
    s_->holding = true;
    s_->draw(s_->redrawAsked.exchange(false), true);
    return !s_->broken();
}

bool XcbPresenter::Settled(const std::uint8_t *data)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    const Segment *block = s_->blockOf(data, 1);
    if (!block || block->lastDrawing <= s_->read)
        return true;
    s_->collect(false);
    return block->lastDrawing <= s_->read || s_->broken();
}

std::uint8_t *XcbPresenter::AllocateShared(std::size_t bytes)
{
    if (!bytes)
        return nullptr;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->broken())
        return nullptr;
    Segment b = s_->attachSegment(bytes);
    if (!b.addr)
        return nullptr;
    s_->blocks.push_back(b);
    return b.addr;
}

void XcbPresenter::FreeShared(std::uint8_t *block)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    for (auto it = s_->blocks.begin(); it != s_->blocks.end(); ++it)
        if (it->addr == block) {
            if (s_->keptSeg == it->seg)
                s_->holding = false;
            s_->release(*it);
            s_->blocks.erase(it);
            return;
        }
}

void XcbPresenter::Redraw()
{
    std::unique_lock<std::mutex> lock(s_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        s_->redrawAsked = true;
        return;
    }
    s_->draw(true, false);
}

void XcbPresenter::Clear()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->holding = false;
}

void XcbPresenter::Detach()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->window = 0;
    s_->stopDrawing();
}

bool XcbPresenter::Drawing() const
{
    return s_->drawing && !s_->broken();
}

} // namespace media
