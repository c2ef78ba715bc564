#pragma once
// The pixel work of mask painting: a finished stroke written into a new mask, and
// a mask turned into the translucent red overlay the painter shows over its picture.

#include <optional>
#include <span>

#include <QImage>
#include <QPointF>

namespace quorvane {

/// A new 8-bit gray mask of `size` holding `current` scaled to cover it (black when
/// `current` is null) with the stroke through `points` (mask pixels, from the top-left
/// corner) painted over it in `value`: round caps and joins, `width` pixels wide, no
/// antialiasing, so a pixel takes `value` exactly when its centre lies within `width` / 2
/// of the line. Points outside the mask are allowed; what falls outside is lost. Nothing
/// when `size` is empty or the bitmap cannot be made. `current` is never changed.
std::optional<QImage> strokeIntoMask(const QImage& current, QSize size, std::span<const QPointF> points, double width,
                                     uchar value);

/// The mask as a premultiplied red overlay of its own size: a gray value v becomes red
/// with alpha ⌊v × 0.65⌋, so white shows at about 65 % and black stays clear.
QImage maskOverlay(const QImage& mask);

}  // namespace quorvane
