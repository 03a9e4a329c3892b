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

    // PicturePresenter. Pictures from outside a shared block are copied into a segment of the
    // presenter's own; a block is settled once no drawing from it is on its way to the server.
    const char *Format() const override;
    void SetWindowSize(QSize px) override;
    bool Present(const std::uint8_t *data, int stride, int width, int height) override;
    bool Settled(const std::uint8_t *data) override;
    std::uint8_t *AllocateShared(std::size_t bytes) override;
    void FreeShared(std::uint8_t *block) override;
    void Redraw() override;
    void Clear() override;
    void Detach() override;
    bool Drawing() const override;

private:
    struct State;
    explicit XcbPresenter(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

} // namespace media
