/*
 * Builds adapter configurations from a path or a hub model id; each factory here ends in the one
 * constructor, which clamps the scale before storing it.
 */
#include "engine/lora/lora_configuration.h"

#include <algorithm>
#include <cmath>

namespace zimage {

namespace {
float clampedScale(float scale) {
    // NaN must be caught first: std::min would pass it through and the >= 0 test below would turn
    // it into 0 instead of 1.
    if (std::isnan(scale)) return 1.0f;
    float capped = std::min(scale, 1.0f);
    return capped >= 0.0f ? capped : 0.0f;
}
}  // namespace

LoRAConfiguration::LoRAConfiguration(LoRASource source, float scale)
    : source(std::move(source)),
      scale(clampedScale(scale)) {}

LoRAConfiguration LoRAConfiguration::local(const std::string& path, float scale) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    // When the absolute path can't be worked out, the path is kept as given instead of throwing.
    return {LoRASource::local(ec ? std::filesystem::path(path) : absolute), scale};
}

LoRAConfiguration LoRAConfiguration::local(const std::filesystem::path& url, float scale) {
    return {LoRASource::local(url), scale};
}

LoRAConfiguration LoRAConfiguration::huggingFace(const std::string& modelId, const std::optional<std::string>& filename,
                                                 float scale) {
    return {LoRASource::huggingFace(modelId, filename), scale};
}

}  // namespace zimage
