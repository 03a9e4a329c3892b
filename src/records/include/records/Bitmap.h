// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A device-independent bitmap: a bitmap info header and the pixel bytes it describes.

#include "records/MediaTypes.h"

#include <QImage>
#include <functional>
#include <vector>

class TBitmap {
public:
    bool Empty() const { return bits_.empty(); }
    const BITMAPINFOHEADER &Header() const { return header_; }
    const std::vector<uint8_t> &Bits() const { return bits_; }
    int Width() const { return header_.biWidth; }
    int Height() const { return header_.biHeight < 0 ? -header_.biHeight : header_.biHeight; }

    // Replaces the image with a new one of that header, filled with at most as many bytes of
    // `data` as the image holds, and tells the listener.
    void Assign(const BITMAPINFOHEADER &header, const uint8_t *data, size_t size);
    // The image as a QImage (24-bit BGR rows, bottom-up when biHeight > 0); null when empty.
    QImage ToImage() const;

    // Called after every change (the image widget repaints).
    std::function<void()> OnChange;

private:
    BITMAPINFOHEADER header_;
    std::vector<uint8_t> bits_;
};
