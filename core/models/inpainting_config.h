#pragma once
// Inpainting for one request: a source image and a painted mask.

#include <optional>

#include <QImage>
#include <QSizeF>

#include "core/models/sendable_image.h"

namespace quorvane {

struct InpaintingConfig {
    /// The image whose masked areas are regenerated.
    SendableCGImage sourceImage;
    /// 8-bit grey, thresholded to 0 and 255; white marks the areas to regenerate.
    SendableCGImage maskImage;
    /// Size of the source before preprocessing.
    std::optional<QSizeF> originalSize;
    /// Size after preprocessing.
    std::optional<QSizeF> processedSize;

    InpaintingConfig(QImage sourceImage, QImage maskImage, std::optional<QSizeF> originalSize = std::nullopt,
                     std::optional<QSizeF> processedSize = std::nullopt)
        : sourceImage(std::move(sourceImage)),
          maskImage(std::move(maskImage)),
          originalSize(originalSize),
          processedSize(processedSize) {}

    bool operator==(const InpaintingConfig&) const = default;
};

}  // namespace quorvane
