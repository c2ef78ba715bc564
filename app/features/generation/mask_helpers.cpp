#include "app/features/generation/mask_helpers.h"

#include <climits>
#include <cmath>

#include <QPainter>

namespace quorvane {

namespace {

/// Redraws `image` into a new Format_Grayscale8 image of its size (colour turned to
/// gray, transparency over black, no smoothing), then passes every pixel byte
/// through `rewrite`.
template <class Rewrite>
std::optional<QImage> redrawGray(const QImage& image, Rewrite rewrite) {
    if (image.isNull()) return std::nullopt;
    QImage gray(image.size(), QImage::Format_Grayscale8);
    if (gray.isNull()) return std::nullopt;
    gray.fill(0);
    {
        QPainter painter(&gray);
        if (!painter.isActive()) return std::nullopt;
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(QPoint(0, 0), image);
    }
    // Rows are padded to four bytes: only the first width() bytes of each are pixels.
    for (int y = 0; y < gray.height(); ++y) {
        uchar* row = gray.scanLine(y);
        for (int x = 0; x < gray.width(); ++x) row[x] = rewrite(row[x]);
    }
    return gray;
}

}  // namespace

std::optional<QImage> invertCGImage(const QImage& image) {
    return redrawGray(image, [](uchar v) { return static_cast<uchar>(255 - v); });
}

std::optional<QImage> binarizeMask(const QImage& image) {
    return redrawGray(image, [](uchar v) { return static_cast<uchar>(v >= 128 ? 255 : 0); });
}

bool marksNothing(const QImage& mask) {
    bool marked = false;
    const auto gray = redrawGray(mask, [&marked](uchar v) {
        marked = marked || v >= 128;
        return v;
    });
    return gray && !marked;
}

std::optional<SendableCGImage> blankMask(const QSizeF& size) {
    const double width = std::trunc(size.width());
    const double height = std::trunc(size.height());
    if (!(width >= 1 && height >= 1 && width <= INT_MAX && height <= INT_MAX)) return std::nullopt;
    QImage mask(static_cast<int>(width), static_cast<int>(height), QImage::Format_Grayscale8);
    if (mask.isNull()) return std::nullopt;
    mask.fill(0);
    return SendableCGImage(std::move(mask));
}

}  // namespace quorvane
