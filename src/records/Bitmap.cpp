// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/Bitmap.h"

#include <algorithm>
#include <cstring>

namespace {
// DIB rows are padded to 4 bytes.
size_t dibStride(const BITMAPINFOHEADER &h)
{
    const int64_t w = h.biWidth < 0 ? -int64_t(h.biWidth) : h.biWidth;
    return size_t(((w * h.biBitCount + 31) / 32) * 4);
}
size_t dibRows(const BITMAPINFOHEADER &h)
{
    return size_t(h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight));
}
} // namespace

void TBitmap::Assign(const BITMAPINFOHEADER &header, const uint8_t *data, size_t size)
{
    header_ = header;
    size_t imageSize = dibStride(header) * dibRows(header);
    if (header.biCompression != BI_RGB && header.biSizeImage != 0)
        imageSize = header.biSizeImage;
    bits_.assign(imageSize, 0);
    if (data)
        std::memcpy(bits_.data(), data, std::min(size, imageSize));
    if (OnChange)
        OnChange();
}

QImage TBitmap::ToImage() const
{
    if (bits_.empty() || header_.biCompression != BI_RGB || header_.biWidth <= 0)
        return {};
    QImage::Format fmt;
    if (header_.biBitCount == 24)
        fmt = QImage::Format_BGR888;
    else if (header_.biBitCount == 32)
        fmt = QImage::Format_RGB32; // B,G,R,x in memory on little-endian
    else
        return {};
    const int w = header_.biWidth;
    const int h = Height();
    const size_t stride = dibStride(header_);
    const size_t rowBytes = size_t(w) * (header_.biBitCount / 8);
    if (bits_.size() < stride * size_t(h))
        return {};
    QImage img(w, h, fmt);
    const bool bottomUp = header_.biHeight > 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t *src = bits_.data() + stride * size_t(bottomUp ? h - 1 - y : y);
        std::memcpy(img.scanLine(y), src, rowBytes);
    }
    return img;
}
