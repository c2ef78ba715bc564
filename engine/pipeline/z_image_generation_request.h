#pragma once
// One request to the plain text-to-image pipeline: a plain record, built
// memberwise (designated initialisers) in the field order below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zimage {

struct ZImageGenerationRequest {
    std::string prompt;
    /// Used only when guidanceScale is above 1; absent means the empty text.
    std::optional<std::string> negativePrompt;
    /// Pixels; a multiple of 16.
    int64_t width = 0;
    /// Pixels; a multiple of 16.
    int64_t height = 0;
    /// Denoising steps, at least 1; also the totalSteps of every generation report.
    int64_t steps = 0;
    /// Classifier-free guidance runs only above 1.
    float guidanceScale = 0;
    /// Seeds the initial noise; absent uses the tensor library's global random state.
    std::optional<uint64_t> seed;
    /// Where `generate` writes the PNG; `generateToMemory` ignores it.
    std::filesystem::path outputPath;
    /// A local folder or a hub id with an optional ":revision"; absent means "Tongyi-MAI/Z-Image-Turbo".
    std::optional<std::string> model;
    /// Token limit of the prompt encoding.
    int64_t maxSequenceLength = 0;
    /// Rewrite the prompt with the text encoder as a language model first.
    bool enhancePrompt = false;
    /// The rewrite's limit of new tokens.
    int64_t enhanceMaxTokens = 0;
};

}  // namespace zimage
