// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview's pictures drawn into a native X11 window from the preview's streaming thread, so
// that the UI thread has no part in them: the converter in front of the preview's sink writes each
// picture into a block of memory the X server reads (XcbPresenter), and the picture is drawn from
// there without a copy. Only on Qt's xcb platform, with a local display.

#include "media/detail/GstHandle.h"

#include <gst/video/video.h>

#include <QSize>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class QWindow;

namespace media {

class XcbPresenter;

class XcbPreview {
public:
    // Whether pictures may be drawn natively at all: Qt's platform is X11, and the environment
    // does not ask for the widget's own painting (TESSALINE_PREVIEW_PAINTED=1, for comparisons).
    static bool Possible();
    // For `window`'s native window (made here if need be); null where pictures cannot be drawn
    // into it: not Possible, no shared memory with the server, a window of another pixel layout.
    static std::shared_ptr<XcbPreview> Create(QWindow *window);
    ~XcbPreview();

    // The raw video format the pictures must come in.
    const char *Format() const;
    // Has the converter in front of `sink` write its pictures into blocks the server reads.
    void OfferBuffers(GstElement *sink);

    // Streaming thread: draws `frame`, mapped from `sample`'s buffer, and keeps the sample for as
    // long as the server may read its block; skips it while the window is not on the screen.
    // False when the widget must paint it (see Drawing).
    bool Draw(const GstVideoFrame &frame, const SampleRef &sample);
    // The element is in NULL state: no picture comes any more, and those kept go back.
    void Finish();

    // UI thread. The window's size in device pixels (the picture is centred in it); an expose;
    // the window is about to go (nothing is drawn into it after this returns).
    void SetWindowSize(QSize px);
    // Whether the window is on the screen (exposed); pictures are drawn only while it is.
    void SetShown(bool shown);
    bool Shown() const { return shown_; }
    void Redraw();
    void Detach();
    // Whether pictures are drawn into the window; once false, they never are again (the window
    // went, or shared memory ran out), and the widget paints them.
    bool Drawing() const;

private:
    XcbPreview() = default;
    std::shared_ptr<XcbPresenter> presenter_;
    std::atomic<bool> shown_{false};
    // Pictures drawn from blocks the server may still read, the kept one last (streaming thread,
    // then Finish).
    struct Drawn {
        const std::uint8_t *data;
        SampleRef sample;
    };
    std::deque<Drawn> drawn_;
};

} // namespace media
