#pragma once
// Inpainting masks: 8-bit gray bitmaps in which white (255) marks the areas to
// regenerate and black (0) the areas to keep.

#include <optional>

#include <QImage>
#include <QSizeF>

#include "core/models/sendable_image.h"

namespace quorvane {

/// A new mask in which every byte v becomes 255 - v. Any image is first redrawn
/// as 8-bit gray of the same size, without smoothing; nothing when that fails.
std::optional<QImage> invertCGImage(const QImage& image);

/// A new mask in which bytes of 128 or more become 255 and the others 0, after
/// the same gray redraw; nothing when that fails.
std::optional<QImage> binarizeMask(const QImage& image);

/// Whether `mask` marks nothing to regenerate: no byte reaches 128 after the same
/// gray redraw (what `binarizeMask` would turn all black). False when it cannot be read.
bool marksNothing(const QImage& mask);

/// A new all-black mask (nothing to regenerate) of `size`, fractions dropped;
/// nothing when the size gives no pixel or more than a bitmap can hold.
std::optional<SendableCGImage> blankMask(const QSizeF& size);

}  // namespace quorvane
