// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview window: the latest frame, aspect ratio kept, black around it; nothing but black while
// its input is not connected. On X11 the pictures are drawn from the streaming thread into a native
// child window over the widget's area while the graph runs; elsewhere the widget paints them itself.

#include "media/FilterGraph.h"

#include <QWidget>
#include <memory>

struct TVideoWindowPrivate;

class TVideoWindow : public QWidget, public TLinkedComponent {
    Q_OBJECT
public:
    explicit TVideoWindow(QWidget *parent = nullptr);
    ~TVideoWindow() override;

    // Frames painted (or drawn into the native window) since the filter was created (for tests
    // and the benchmark).
    quint64 FramesPainted() const;
    // Whether a frame is held for painting (or drawn in the child window).
    bool HasFrame() const;
    // Whether the current filter draws into a native window rather than having the widget paint.
    bool DrawsNatively() const;

protected:
    IBaseFilter *CurrentFilter() const override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    std::unique_ptr<TVideoWindowPrivate> d;
};
