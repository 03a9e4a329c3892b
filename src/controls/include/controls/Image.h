// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An image control holding a picture. With Proportional and Stretch set and Center not set, the
// picture is scaled to the largest size that fits while keeping its aspect ratio (truncated to
// whole pixels) and drawn from the top left corner.

#include "records/Bitmap.h"

#include <QRect>
#include <QWidget>
#include <memory>

class TPicture {
public:
    // The picture as a bitmap; when it holds none, a new empty bitmap replaces its content.
    TBitmap &Bitmap();
    bool HasBitmap() const { return bitmap_ != nullptr; }
    std::function<void()> OnChange;

private:
    std::unique_ptr<TBitmap> bitmap_;
};

class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget *parent = nullptr);

    TPicture Picture;
    bool Proportional = true;
    bool Stretch = true;
    bool Center = false;

    // Where the picture is drawn inside the control (empty when there is nothing to draw).
    QRect DestRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The destination rectangle of a w x h picture in a box, scaled proportionally from the top left.
QRect ProportionalRect(int pictureWidth, int pictureHeight, int boxWidth, int boxHeight);
