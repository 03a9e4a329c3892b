// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview window: the latest frame, aspect ratio kept, black around it; nothing but black while
// its input is not connected. The widget paints the pictures itself, on every platform: they arrive
// already scaled to its size in device pixels and in the widget's own pixel format, so that painting
// one is a plain copy of its rectangle.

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
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    // On the UI thread, queued by the streaming thread when a new picture is in the slot.
    Q_INVOKABLE void FrameArrived();
    // Where a picture of `frame` device pixels is shown in the widget, in its own coordinates.
    QRectF PictureRect(const QSize &frame) const;
    std::unique_ptr<TVideoWindowPrivate> d;
};
