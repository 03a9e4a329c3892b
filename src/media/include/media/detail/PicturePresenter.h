// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Shows pictures in a native window from whichever thread has them, without the toolkit's help:
// what the preview's streaming thread draws through, on a window system that allows it
// (XcbPresenter on X11, WaylandPresenter on Wayland). Both speak through the application's own
// connection to the display, so the toolkit alone decides what happens when the display goes away:
// once the connection is broken, every call returns at once and draws nothing.

#include <QSize>

#include <cstddef>
#include <cstdint>

namespace media {

class PicturePresenter {
public:
    virtual ~PicturePresenter() = default;

    // The raw video format pictures must come in (the window's pixel layout), e.g. "BGRx".
    virtual const char *Format() const = 0;

    // The window's size in pixels; the picture is centred in it, black around it. Any thread; never
    // waits on the display.
    virtual void SetWindowSize(QSize px) = 0;
    // Draws a picture of `width` x `height` pixels, rows `stride` bytes apart, and keeps it for
    // Redraw; false when nothing was drawn (detached, the display gone, no shared memory to be
    // had). A picture in a block from AllocateShared is shown from there, without a copy: the
    // caller keeps that block as it is while it is the kept picture (until the next is presented,
    // or Clear), and after that until Settled says the display is done with it. A picture from
    // elsewhere is copied into memory of the presenter's own; the caller's memory is free again
    // on return.
    virtual bool Present(const std::uint8_t *data, int stride, int width, int height) = 0;
    // Whether the display is done with the shared block `data` lies in (true for memory that is
    // not a block). Does not wait.
    virtual bool Settled(const std::uint8_t *data) = 0;

    // A block of `bytes` the display reads pictures from directly, or null where there is none to
    // be had. Any thread; FreeShared gives it back.
    virtual std::uint8_t *AllocateShared(std::size_t bytes) = 0;
    virtual void FreeShared(std::uint8_t *block) = 0;

    // UI thread: whether the window is on the screen (exposed). Where the pictures lie over the
    // window rather than in it (OverWindow), they are laid there when it is shown and taken away
    // when it is not.
    virtual void SetShown(bool) {}
    // Whether the pictures are shown over the window, which must then be painted (black) by the
    // toolkit to be on the screen at all; otherwise they are drawn into it, and the toolkit must
    // leave it alone.
    virtual bool OverWindow() const { return false; }
    // Draws the kept picture again (black alone when there is none), after an expose. Never waits:
    // while a picture is being drawn, the next one is drawn whole, bars included.
    virtual void Redraw() = 0;
    // Forgets the kept picture; the next Redraw is black.
    virtual void Clear() = 0;
    // Draws nothing more into the window, from any thread, once this returns (the window is about
    // to go). Blocks handed out stay valid until they are given back.
    virtual void Detach() = 0;
    // Whether pictures are drawn: not detached, the display there, and shared memory to be had.
    virtual bool Drawing() const = 0;
};

} // namespace media
