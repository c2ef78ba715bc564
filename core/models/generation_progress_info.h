#pragma once
// The progress record that every report of a generation carries to the screen.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

struct GenerationProgressInfo {
    /// "Starting...", "Downloading", or one of the control pipeline's stage texts.
    std::string stage{};
    /// Zero-based index of the current denoising step.
    std::int64_t stepIndex = 0;
    /// Denoising steps of the request (0 in model-download reports).
    std::int64_t totalSteps = 0;
    /// Progress of the current stage, 0 to 1.
    double fractionCompleted = 0.0;
    /// Completed units (files) of a model download.
    std::optional<std::int64_t> downloadedBytes{};
    /// Total units (files) of a model download.
    std::optional<std::int64_t> totalBytes{};
    /// The rewritten prompt, carried by the "Prompt enhanced" report.
    std::optional<std::string> enhancedPrompt{};

    /// `fractionCompleted` times 100, truncated toward zero (0 for a fraction
    /// that is not a number, clamped to the integer range).
    std::int64_t percentComplete() const;
    /// A one-line description of the report ("Step 1/9", "Downloading: 3/12 files", …).
    std::string statusText() const;

    bool operator==(const GenerationProgressInfo&) const = default;
};

}  // namespace quorvane
