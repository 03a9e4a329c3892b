// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Shows pictures over a native Wayland window from whichever thread has them: in a surface of its
// own, a sub-surface of the window's, fed shared-memory buffers the compositor reads directly. It
// speaks through the application's own connection with an event queue of its own, which the
// toolkit's threads fill and the presenting thread empties as it goes, never waiting; it asks for
// no frame callbacks, so each picture brings back one event only, the release of the buffer shown
// before it. The window itself stays the toolkit's, painted black under the pictures.

#include "media/detail/PicturePresenter.h"

#include <memory>

class QWindow;
struct wl_display;
struct wl_surface;

namespace media {

class WaylandPresenter : public PicturePresenter {
public:
    // For `window` on the application's connection; null unless Qt's platform is Wayland, the
    // compositor offers sub-surfaces and shared memory, and the window's device pixel ratio is a
    // whole number. UI thread.
    static std::unique_ptr<WaylandPresenter> Create(QWindow *window);
    // The same on a connection of the caller's, which must outlive the presenter; the pictures go
    // over whatever surface SetParent gives (for tests, where no toolkit window is at hand).
    static std::unique_ptr<WaylandPresenter> Create(wl_display *display, int scale);
    ~WaylandPresenter() override;
    WaylandPresenter(const WaylandPresenter &) = delete;
    WaylandPresenter &operator=(const WaylandPresenter &) = delete;

    const char *Format() const override;
    void SetWindowSize(QSize px) override;
    bool Present(const std::uint8_t *data, int stride, int width, int height) override;
    bool Settled(const std::uint8_t *data) override;
    std::uint8_t *AllocateShared(std::size_t bytes) override;
    void FreeShared(std::uint8_t *block) override;
    // Shown: the pictures' surface is made anew over the window's current surface (the toolkit
    // makes the window's surface anew when it is shown again), the kept picture in it. Hidden: the
    // pictures' surface goes.
    void SetShown(bool shown) override;
    bool OverWindow() const override { return true; }
    // The compositor keeps showing the last picture by itself: nothing to do.
    void Redraw() override {}
    void Clear() override;
    void Detach() override;
    bool Drawing() const override;

    // The surface the pictures lie over, or none (hidden). UI thread, or the caller's in tests.
    void SetParent(wl_surface *parent);

private:
    struct State;
    explicit WaylandPresenter(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

} // namespace media
