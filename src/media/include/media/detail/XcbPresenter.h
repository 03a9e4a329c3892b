// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Draws pictures into a native X11 window from whichever thread has them, through shared memory the
// X server reads directly. It speaks through the application's own connection to the display (or
// one it is given), so the toolkit alone decides what happens when the display goes away: once the
// connection is broken, every call here returns at once and draws nothing.

#include "media/detail/PicturePresenter.h"

#include <memory>

struct xcb_connection_t;

namespace media {

class XcbPresenter : public PicturePresenter {
public:
    // For `window` on the application's connection; null unless Qt's platform is X11, the server
    // shares memory with us (a local display) and the window's visual is a 24- or 32-bit true
    // colour one.
    static std::unique_ptr<XcbPresenter> Create(std::uintptr_t window);
    // The same on a connection of the caller's, which must outlive the presenter.
    static std::unique_ptr<XcbPresenter> Create(xcb_connection_t *connection, std::uint32_t window);
    ~XcbPresenter() override;
    XcbPresenter(const XcbPresenter &) = delete;
    XcbPresenter &operator=(const XcbPresenter &) = delete;

    // The raw video format pictures must come in (the window's pixel layout), e.g. "BGRx".
    const char *Format() const override;

    // The window's size in pixels; the picture is centred in it, black around it. Any thread; never
    // waits on the server.
    void SetWindowSize(QSize px) override;
    // Draws a picture of `width` x `height` pixels, rows `stride` bytes apart, and keeps it for
    // Redraw; false when nothing was drawn (detached, the display gone, no shared memory to be
    // had). A picture in a block from AllocateShared is drawn from there, without a copy: the
    // caller keeps that block as it is while it is the kept picture (until the next is presented,
    // or Clear), and after that until Settled says the server is done with it. A picture from
    // elsewhere is copied into a segment of the presenter's own; the caller's memory is free
    // again on return.
    bool Present(const std::uint8_t *data, int stride, int width, int height) override;
    // Whether no drawing from the shared block `data` lies in is still on its way to the server
    // (true for memory that is not a block). Does not wait.
    bool Settled(const std::uint8_t *data) override;

    // A block of `bytes` the server reads pictures from directly, or null where there is none to
    // be had. Any thread; FreeShared gives it back.
    std::uint8_t *AllocateShared(std::size_t bytes) override;
    void FreeShared(std::uint8_t *block) override;
    // Draws the kept picture again (black alone when there is none), after an expose. Never waits:
    // while a picture is being drawn, the next one is drawn whole, bars included.
    void Redraw() override;
    // Forgets the kept picture; the next Redraw is black.
    void Clear() override;
    // Draws nothing more into the window, from any thread, once this returns (the window is about
    // to go). Blocks handed out stay valid until they are given back.
    void Detach() override;
    // Whether pictures are drawn into the window: not detached, the display there, and shared
    // memory to be had.
    bool Drawing() const override;

private:
    struct State;
    explicit XcbPresenter(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

} // namespace media
