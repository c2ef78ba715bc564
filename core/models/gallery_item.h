#pragma once
// A stored image without its two image blobs: what the gallery lists and pages
// are made of. Its thumbnail is fetched separately by id.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/models/generated_image.h"
#include "core/models/generation_parameters.h"
#include "core/models/model_variant.h"

namespace quorvane {

struct GalleryItem {
    std::string id{};
    std::string prompt{};
    std::optional<std::string> negativePrompt{};
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    float guidanceScale = 0.0f;
    std::optional<std::uint64_t> seed{};
    ModelVariant modelVariant = ModelVariant::quantized8bit;
    std::chrono::system_clock::time_point createdAt{};
    std::optional<std::string> filePath{};

    /// The list item of a stored image: every field copied, the blobs dropped.
    static GalleryItem from(const GeneratedImage& image);

    /// Parameters that repeat the stored settings (as `GeneratedImage::toParameters`).
    GenerationParameters toParameters() const;

    bool operator==(const GalleryItem&) const = default;
};

}  // namespace quorvane
