#pragma once
// One progress report of the control pipeline, sent through the request's callback.

#include <cstdint>
#include <optional>
#include <string>

namespace zimage {

struct ControlProgress {
    /// "Loading ControlNet", "Downloading ControlNet", "Loading text encoder",
    /// "Enhancing prompt", "Prompt enhanced", "Denoising" or "Decoding".
    std::string stage;
    int64_t stepIndex = 0;
    int64_t totalSteps = 0;
    /// 0 to 1.
    double fractionCompleted = 0;
    /// The rewritten prompt, on the report that ends prompt enhancement.
    std::optional<std::string> enhancedPrompt{};

    bool operator==(const ControlProgress&) const = default;
};

}  // namespace zimage
