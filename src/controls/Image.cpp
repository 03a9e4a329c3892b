// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/Image.h"

#include <QPainter>

TBitmap &TPicture::Bitmap()
{
    if (!bitmap_) {
        bitmap_ = std::make_unique<TBitmap>();
        bitmap_->OnChange = [this] {
            if (OnChange)
                OnChange();
        };
        if (OnChange)
            OnChange();
    }
    return *bitmap_;
}

QRect ProportionalRect(int pw, int ph, int bw, int bh)
{
    if (pw <= 0 || ph <= 0 || bw <= 0 || bh <= 0)
        return {};
    // Compare bw/pw with bh/ph in integers so the truncation is exact.
    int w, h;
    if (qint64(bw) * ph <= qint64(bh) * pw) {
        w = bw;
        h = int(qint64(ph) * bw / pw);
    } else {
        h = bh;
        w = int(qint64(pw) * bh / ph);
    }
    return QRect(0, 0, w, h);
}

TImage::TImage(QWidget *parent) : QWidget(parent)
{
    Picture.OnChange = [this] { update(); };
}

QRect TImage::DestRect() const
{
    if (!Picture.HasBitmap())
        return {};
    auto &bmp = const_cast<TPicture &>(Picture).Bitmap();
    if (bmp.Empty())
        return {};
    if (Stretch && Proportional && !Center)
        return ProportionalRect(bmp.Width(), bmp.Height(), width(), height());
    return QRect(0, 0, bmp.Width(), bmp.Height());
}

void TImage::paintEvent(QPaintEvent *)
{
    if (!Picture.HasBitmap())
        return;
    const QImage img = Picture.Bitmap().ToImage();
    if (img.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(DestRect(), img);
}
