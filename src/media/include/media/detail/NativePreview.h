// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview's pictures shown in a native window from the preview's streaming thread, so that the
// UI thread has no part in them: the converter in front of the preview's sink writes each picture
// into a block of memory the display server reads, and the picture is shown from there without a
// copy. On Qt's xcb platform with a local display (XcbPresenter draws into the window), and on
// Qt's wayland platform (WaylandPresenter lays the pictures over the window).

#include "media/detail/GstHandle.h"

#include <gst/video/video.h>

#include <QSize>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class QWindow;

namespace media {

class PicturePresenter;

class NativePreview {
public:
    // Whether pictures may be drawn natively at all: Qt's platform is X11 or Wayland, and the environment
    // does not ask for the widget's own painting (TESSALINE_PREVIEW_PAINTED=1, for comparisons).
    static bool Possible();
    // For `window`'s native window (made here if need be); null where pictures cannot be drawn
    // into it: not Possible, no shared memory with the server, a window of another pixel layout.
    static std::shared_ptr<NativePreview> Create(QWindow *window);
    ~NativePreview();

    // The raw video format the pictures must come in.
    const char *Format() const;
    // Has the converter in front of `sink` write its pictures into blocks the server reads.
    void OfferBuffers(GstElement *sink);

    // Streaming thread: draws `frame`, mapped from `sample`'s buffer, and keeps the sample for as
    // long as the server may read its block; skips it while the window is not on the screen, or
    // while the server has not yet let go of several. False when the widget must paint it (see
    // Drawing).
    bool Draw(const GstVideoFrame &frame, const SampleRef &sample);
    // The element is in NULL state: no picture comes any more, and those kept go back.
    void Finish();

    // UI thread. The window's size in device pixels (the picture is centred in it); an expose;
    // the window is about to go (nothing is drawn into it after this returns).
    void SetWindowSize(QSize px);
    // Whether the window is on the screen (exposed); pictures are drawn only while it is.
    void SetShown(bool shown);
    bool Shown() const { return shown_; }
    // Whether the pictures lie over the window, which the toolkit must then paint black itself.
    bool OverWindow() const;
    void Redraw();
    void Detach();
    // Whether pictures are drawn into the window; once false, they never are again (the window
    // went, or shared memory ran out), and the widget paints them.
    bool Drawing() const;

private:
    NativePreview() = default;
    std::shared_ptr<PicturePresenter> presenter_;
    std::atomic<bool> shown_{false};
    // Pictures drawn from blocks the server may still read, the kept one last (streaming thread,
    // then Finish).
    struct Drawn {
        const std::uint8_t *data;
        SampleRef sample;
    };
    std::deque<Drawn> drawn_;
    static constexpr std::size_t kMostUnsettled = 8;
};

} // namespace media
