#pragma once
// A finished picture together with the settings that made it: one row of the
// image database.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/generation_parameters.h"
#include "core/models/model_variant.h"

namespace quorvane {

struct GeneratedImage {
    /// Upper-case UUID text.
    std::string id{};
    /// The image as PNG data.
    std::vector<std::uint8_t> imageData{};
    /// A PNG thumbnail, at most 256 pixels on its longer side; absent until saved.
    std::optional<std::vector<std::uint8_t>> thumbnailData{};
    std::string prompt{};
    std::optional<std::string> negativePrompt{};
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    float guidanceScale = 0.0f;
    /// The requested seed; absent when the generation started from random noise.
    std::optional<std::uint64_t> seed{};
    ModelVariant modelVariant = ModelVariant::quantized8bit;
    std::chrono::system_clock::time_point createdAt{};
    /// Path of a file that holds the image; the generation service leaves it absent.
    std::optional<std::string> filePath{};

    /// A new record (new id, created now) for the image that `parameters`
    /// made; `seed` when given, else the parameters' seed.
    static GeneratedImage fromGeneration(const GenerationParameters& parameters, std::vector<std::uint8_t> imageData,
                                         std::optional<std::vector<std::uint8_t>> thumbnailData = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt,
                                         std::optional<std::string> filePath = std::nullopt);

    /// Parameters that repeat the stored settings: no style, guide image,
    /// inpainting or prompt enhancement; 512 tokens for prompt and enhancement.
    GenerationParameters toParameters() const;

    /// Eleven lines: id, prompt, size, steps, guidance, seed, model, creation
    /// time (user's locale, short date and time) and data size.
    std::string description() const;

    bool operator==(const GeneratedImage&) const = default;
};

/// The settings of a stored image (either record) as new parameters: no
/// style, guide image, inpainting or prompt enhancement; 512 tokens for
/// prompt and enhancement.
template <class StoredRecord>
GenerationParameters storedParameters(const StoredRecord& record) {
    return GenerationParameters{
        .prompt = record.prompt,
        .negativePrompt = record.negativePrompt,
        .width = record.width,
        .height = record.height,
        .steps = record.steps,
        .guidanceScale = record.guidanceScale,
        .seed = record.seed,
        .maxSequenceLength = 512,
        .modelVariant = record.modelVariant,
        .enhancePrompt = false,
        .enhanceMaxTokens = 512,
    };
}

}  // namespace quorvane
