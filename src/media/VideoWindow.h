// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The preview window: a widget that paints the latest frame that reached it, aspect ratio kept,
// black around it; nothing but black while its input is not connected.

#include "media/FilterGraph.h"

#include <QWidget>
#include <memory>

struct TVideoWindowPrivate;

class TVideoWindow : public QWidget, public TLinkedComponent {
    Q_OBJECT
public:
    explicit TVideoWindow(QWidget *parent = nullptr);
    ~TVideoWindow() override;

    // Frames painted since the filter was created (for tests and the benchmark).
    quint64 FramesPainted() const;
    // Whether a frame is held for painting.
    bool HasFrame() const;

protected:
    IBaseFilter *CurrentFilter() const override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    std::unique_ptr<TVideoWindowPrivate> d;
};
