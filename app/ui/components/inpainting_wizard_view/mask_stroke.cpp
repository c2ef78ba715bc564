/*
 * Rasterises brush strokes into 8-bit gray masks and colours masks for display. A stroke is drawn
 * segment by segment: for each pixel row the code works out the one interval the thick segment
 * covers and fills it in a single write. Neighbouring segments overlap at their shared point,
 * which gives round joins and does no harm because they write the same value.
 */
#include "app/ui/components/inpainting_wizard_view/mask_stroke.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <QPainter>

namespace quorvane {

namespace {

/// Where the horizontal line at `y` crosses the set of points within `r` of the segment
/// from `a` to `b` (a capsule, so the crossing is one interval). False when it misses.
bool capsuleSpan(QPointF a, QPointF b, double r, double y, double& lo, double& hi) {
    // Starts as an empty interval, so the first part that is hit sets both ends and a complete
    // miss leaves lo above hi.
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    // The two end discs.
    for (const QPointF& c : {a, b}) {
        const double dy = y - c.y();
        if (std::abs(dy) > r) continue;
        // Half the chord of the disc at this height: with r = 5 and dy = 3 it is 4.
        const double half = std::sqrt(r * r - dy * dy);
        lo = std::min(lo, c.x() - half);
        hi = std::max(hi, c.x() + half);
    }
    // The band between them: 0 <= along <= length and |across| <= r.
    const QPointF d = b - a;
    const double length = std::hypot(d.x(), d.y());
    // A single dot has a equal to b and no direction, so the discs alone describe it.
    if (length > 0) {
        const double ux = d.x() / length, uy = d.y() / length;
        double left = -std::numeric_limits<double>::infinity();
        double right = -left;
        // Each condition reads k × (x − a.x) + c in [low, high].
        const struct {
            double k, c, low, high;
        } conditions[] = {{ux, (y - a.y()) * uy, 0, length}, {-uy, (y - a.y()) * ux, -r, r}};
        bool crosses = true;
        for (const auto& cond : conditions) {
            // The row runs parallel to this pair of edges, so the condition holds for all x or
            // none, and dividing by k would be meaningless. For a = (10, 20), b = (30, 20), r = 5,
            // y = 23 the band gives 10 to 30 and the discs widen it to 6 to 34.
            if (std::abs(cond.k) < 1e-12) {
                crosses = crosses && cond.c >= cond.low && cond.c <= cond.high;
                continue;
            }
            const double t1 = (cond.low - cond.c) / cond.k + a.x();
            const double t2 = (cond.high - cond.c) / cond.k + a.x();
            // A negative k swaps the two ends, hence the min and max.
            left = std::max(left, std::min(t1, t2));
            right = std::min(right, std::max(t1, t2));
        }
        if (crosses && left <= right) {
            lo = std::min(lo, left);
            hi = std::max(hi, right);
        }
    }
    return lo <= hi;
}

/// Writes `value` into every pixel whose centre lies within `r` of the segment.
void paintSegment(QImage& mask, QPointF a, QPointF b, double r, uchar value) {
    // Row y has its centre at y + 0.5. A dot at height 20 with r = 5 covers rows 15 to 24.
    const int firstRow = std::max(0, static_cast<int>(std::ceil(std::min(a.y(), b.y()) - r - 0.5)));
    const int lastRow = std::min(mask.height() - 1, static_cast<int>(std::floor(std::max(a.y(), b.y()) + r - 0.5)));
    for (int y = firstRow; y <= lastRow; ++y) {
        double lo = 0, hi = 0;
        if (!capsuleSpan(a, b, r, y + 0.5, lo, hi)) continue;
        // The same rule for columns: a span of 6 to 34 fills pixels 6 to 33.
        const double first = std::max(0.0, std::ceil(lo - 0.5));
        const double last = std::min(mask.width() - 1.0, std::floor(hi - 0.5));
        if (first > last) continue;
        std::memset(mask.scanLine(y) + static_cast<int>(first), value, static_cast<std::size_t>(last - first) + 1);
    }
}

}  // namespace

std::optional<QImage> strokeIntoMask(const QImage& current, QSize size, std::span<const QPointF> points, double width,
                                     uchar value) {
    if (size.isEmpty()) return std::nullopt;
    QImage mask(size, QImage::Format_Grayscale8);
    if (mask.isNull()) return std::nullopt;
    mask.fill(0);
    if (!current.isNull()) {
        if (current.size() == size && current.format() == QImage::Format_Grayscale8) {
            // Rows are copied one at a time, and only `width` bytes each, because scan lines may
            // be padded.
            for (int y = 0; y < size.height(); ++y)
                std::memcpy(mask.scanLine(y), current.constScanLine(y), size.width());
        } else {
            QPainter painter(&mask);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(mask.rect(), current);
        }
    }
    const double r = std::max(0.0, width) / 2;
    if (points.size() == 1) paintSegment(mask, points[0], points[0], r, value);
    for (std::size_t i = 1; i < points.size(); ++i) paintSegment(mask, points[i - 1], points[i], r, value);
    return mask;
}

QImage maskOverlay(const QImage& mask) {
    if (mask.isNull()) return {};
    const QImage gray =
        mask.format() == QImage::Format_Grayscale8 ? mask : mask.convertToFormat(QImage::Format_Grayscale8);
    QImage overlay(gray.size(), QImage::Format_RGBA8888_Premultiplied);
    if (overlay.isNull()) return {};
    for (int y = 0; y < gray.height(); ++y) {
        const uchar* in = gray.constScanLine(y);
        uchar* out = overlay.scanLine(y);
        for (int x = 0; x < gray.width(); ++x) {
            // White gives 255 × 0.65 = 165.75, cut to 165. The format is premultiplied, so full
            // red at this alpha is stored as the alpha itself.
            const auto alpha = static_cast<uchar>(in[x] * 0.65);
            out[4 * x] = alpha;
            out[4 * x + 1] = 0;
            out[4 * x + 2] = 0;
            out[4 * x + 3] = alpha;
        }
    }
    return overlay;
}

}  // namespace quorvane
