// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview window: the latest frame, aspect ratio kept, black around it; nothing but black while
// its input is not connected. The pictures arrive already scaled to the widget's size in device
// pixels and in the window's own pixel format, and each is drawn, a plain copy, into a child window
// of the picture's size laid over its place, so that only the picture is flushed to the screen; the
// widget paints the bars (and the picture under that window, for images of it). On X11 the
// streaming thread draws each picture into that window from shared memory; elsewhere (and on X11
// without shared memory) the UI thread draws it through Qt's backing store.

#include "media/FilterGraph.h"

#include <QWidget>
#include <memory>

struct TVideoWindowPrivate;

class TVideoWindow : public QWidget, public TLinkedComponent {
    Q_OBJECT
public:
    explicit TVideoWindow(QWidget *parent = nullptr);
    ~TVideoWindow() override;

    // Pictures painted since the filter was created (for tests and the benchmark).
    quint64 FramesPainted() const;
    // Whether a frame is held for painting.
    bool HasFrame() const;
    // The size in device pixels of the picture held for painting; empty when there is none.
    QSize FrameSize() const;

protected:
    IBaseFilter *CurrentFilter() const override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    // On the UI thread, queued by the streaming thread when a new picture is in the slot.
    Q_INVOKABLE void FrameArrived();
    // Where a picture of `frame` device pixels is shown in the widget, in its own coordinates.
    QRectF PictureRect(const QSize &frame) const;
    // Moves the picture's window to where a picture of `frame` device pixels is shown (hides it
    // for an empty size) and repaints the bars when that place changed.
    void PlacePicture(const QSize &frame);
    std::unique_ptr<TVideoWindowPrivate> d;
};
