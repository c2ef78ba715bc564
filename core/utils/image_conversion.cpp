/*
 * Converts pixels by first bringing them to a known 8-bit layout, then copying them row by row or
 * through a temporary view. Each result owns its memory, so it outlives its source.
 */
#include "core/utils/image_conversion.h"

#include <cstring>

namespace quorvane {

cv::Mat matFromImage(const QImage& image) {
    if (image.isNull()) return {};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull()) return {};
    // Wrap QImage's rows (which may be padded) and copy them into a matrix of its own.
    const cv::Mat view(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                       static_cast<size_t>(rgba.bytesPerLine()));
    // The view only borrows the pixels of `rgba`, which are freed on return, so a deep copy is
    // needed.
    return view.clone();
}

QImage imageFromMat(const cv::Mat& mat) {
    if (mat.empty() || mat.depth() != CV_8U) return {};
    QImage::Format format;
    switch (mat.channels()) {
        case 1: format = QImage::Format_Grayscale8; break;
        case 3: format = QImage::Format_RGB888; break;
        case 4: format = QImage::Format_RGBA8888_Premultiplied; break;
        default: return {};
    }
    // The matrix's own row step is passed, so a region cut from a wider matrix reads correctly.
    // Channels are taken in RGB order, without swapping.
    const QImage view(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step[0]), format);
    return view.copy();
}

zimage::Bitmap bitmapFromImage(const QImage& image) {
    if (image.isNull()) return {.width = 0, .height = 0, .channels = 4, .bytes = {}};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    zimage::Bitmap bitmap{.width = rgba.width(), .height = rgba.height(), .channels = 4, .bytes = {}};
    // Four bytes per pixel, tightly packed: a 5 by 3 image has 20-byte rows and 60 bytes in all.
    const auto rowBytes = static_cast<size_t>(rgba.width()) * 4;
    bitmap.bytes.resize(rowBytes * static_cast<size_t>(rgba.height()));
    // QImage's rows may be padded; the bitmap's are not.
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(bitmap.bytes.data() + rowBytes * static_cast<size_t>(y), rgba.constScanLine(y), rowBytes);
    return bitmap;
}

}  // namespace quorvane
