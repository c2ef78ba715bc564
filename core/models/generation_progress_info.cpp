/*
 * Turns a progress record into a whole percentage and a line of status text, choosing the wording
 * by exact comparison with the stage name.
 */
#include "core/models/generation_progress_info.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane {

std::int64_t GenerationProgressInfo::percentComplete() const {
    // Truncation never rounds up, so 0.999 shows 99 and not 100.
    double percent = std::trunc(fractionCompleted * 100.0);
    // A NaN would fail both range tests below and reach the cast, which is undefined for it.
    if (std::isnan(percent)) return 0;
    // Beyond ±2^63 the conversion would be undefined; hold it at the ends of the range.
    constexpr double limit = 9.2e18;
    if (percent >= limit) return std::numeric_limits<std::int64_t>::max();
    if (percent <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(percent);
}

std::string GenerationProgressInfo::statusText() const {
    if (stage == "Downloading") {
        if (!totalBytes || *totalBytes < 1 || !downloadedBytes) return "Downloading model...";
        return fmt::format("Downloading: {}/{} files", *downloadedBytes, *totalBytes);
    }
    if (stage == "Downloading ControlNet") return fmt::format("Downloading ControlNet: {}%", percentComplete());
    if (stage == "Loading ControlNet") return "Preparing...";
    if (stage == "Loading text encoder") return "Processing prompt...";
    // The index counts from zero, so index 0 of 9 reads "Step 1/9".
    if (stage == "Denoising") return fmt::format("Step {}/{}", stepIndex + 1, totalSteps);
    return stage;
}

}  // namespace quorvane
