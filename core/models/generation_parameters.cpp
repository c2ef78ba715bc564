/*
 * Assembles a request from a preset size and renders a request as one line of log text. The text
 * starts with the settings that each request has and appends the optional ones only when they are
 * set, so a missing item means that the option was off.
 */
#include "core/models/generation_parameters.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utils/number_format.h"

namespace quorvane {

// The preset survives only as its width and height. The three config fields are left out of the
// initializer and so stay absent; a caller that wants a style or guide image must set it on the
// result.
GenerationParameters GenerationParameters::withPreset(std::string prompt, DimensionPreset preset,
                                                      std::optional<std::string> negativePrompt, std::int64_t steps,
                                                      float guidanceScale, std::optional<std::uint64_t> seed,
                                                      ModelVariant modelVariant, bool enhancePrompt,
                                                      std::int64_t enhanceMaxTokens) {
    return GenerationParameters{
        .prompt = std::move(prompt),
        .negativePrompt = std::move(negativePrompt),
        .width = preset.width(),
        .height = preset.height(),
        .steps = steps,
        .guidanceScale = guidanceScale,
        .seed = seed,
        .maxSequenceLength = 512,
        .modelVariant = modelVariant,
        .enhancePrompt = enhancePrompt,
        .enhanceMaxTokens = enhanceMaxTokens,
    };
}

std::string GenerationParameters::description() const {
    std::vector<std::string> items{
        fmt::format("prompt: \"{}\"", prompt),
        fmt::format("size: {}x{}", width, height),
        fmt::format("steps: {}", steps),
        fmt::format("guidance: {}", formatShortest(guidanceScale)),
        fmt::format("model: {}", modelVariant.displayName()),
    };
    // Tests presence, not content: an empty negative prompt is still printed, as a pair of quotes.
    if (negativePrompt) items.push_back(fmt::format("negative: \"{}\"", *negativePrompt));
    if (seed) items.push_back(fmt::format("seed: {}", *seed));
    // A local file takes precedence over a hub id when both are set, and only its file name is
    // logged, not its folder. A config with neither adds no item.
    if (loraConfig) {
        if (loraConfig->localURL)
            items.push_back(fmt::format("lora: [local] {} @ {}", loraConfig->localURL->filename().string(),
                                        formatShortest(loraConfig->scale)));
        else if (loraConfig->huggingFaceId)
            items.push_back(
                fmt::format("lora: {} @ {}", *loraConfig->huggingFaceId, formatShortest(loraConfig->scale)));
    }
    if (controlImageConfig)
        items.push_back(fmt::format("guideImage: [{}] @ {}", controlImageConfig->mode.displayName(),
                                    formatShortest(controlImageConfig->strength)));
    if (inpaintingConfig) items.push_back("inpainting: enabled");
    // The token limit appears only with enhancement on, since it has no effect on the request
    // otherwise.
    if (enhancePrompt) items.push_back(fmt::format("enhance: {} tokens", enhanceMaxTokens));
    return fmt::format("GenerationParameters({})", fmt::join(items, ", "));
}

}  // namespace quorvane
