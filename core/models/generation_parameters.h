#pragma once
// The one record by which the application asks for an image. Nothing is
// checked here: the generation service validates prompt, size and steps.
// Build it with designated initializers in field order:
//   GenerationParameters{.prompt = "a fox", .width = 1024, .height = 1024, ...}

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/control_image_config.h"
#include "core/models/dimension_preset.h"
#include "core/models/inpainting_config.h"
#include "core/models/lora_config.h"
#include "core/models/model_defaults.h"
#include "core/models/model_variant.h"

namespace quorvane {

struct GenerationParameters {
    std::string prompt{};
    /// Used by the pipeline only when the guidance scale is above 1.
    std::optional<std::string> negativePrompt{};
    std::int64_t width = ModelDefaults::width;
    std::int64_t height = ModelDefaults::height;
    std::int64_t steps = ModelDefaults::steps;
    /// Above 1 switches classifier-free guidance on.
    float guidanceScale = ModelDefaults::guidanceScale;
    /// Absent: an unseeded, random start.
    std::optional<std::uint64_t> seed{};
    /// The most prompt tokens the text encoder takes.
    std::int64_t maxSequenceLength = ModelDefaults::maxSequenceLength;
    ModelVariant modelVariant = ModelVariant::quantized8bit;
    std::optional<LoRAConfig> loraConfig{};
    std::optional<ControlImageConfig> controlImageConfig{};
    std::optional<InpaintingConfig> inpaintingConfig{};
    /// Rewrite the prompt with the language model before encoding it.
    bool enhancePrompt = false;
    /// The most new tokens the prompt enhancement may generate.
    std::int64_t enhanceMaxTokens = 512;

    /// Parameters of a preset size (`custom` gives 1024 by 1024), the longest
    /// prompt of 512 tokens, and no style, guide image or inpainting.
    static GenerationParameters withPreset(std::string prompt, DimensionPreset preset,
                                           std::optional<std::string> negativePrompt, std::int64_t steps,
                                           float guidanceScale, std::optional<std::uint64_t> seed,
                                           ModelVariant modelVariant, bool enhancePrompt,
                                           std::int64_t enhanceMaxTokens);

    /// One line for the log: "GenerationParameters(prompt: "…", size: 512x512, …)".
    std::string description() const;

    bool operator==(const GenerationParameters&) const = default;
};

}  // namespace quorvane
