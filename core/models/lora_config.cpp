#include "core/models/lora_config.h"

#include "core/utils/app_directories.h"

namespace quorvane {

namespace {

// `relative` appended to `folder`, when the result stays strictly inside it.
// A leading "/" is taken as part of the name, not as the root.
std::optional<std::filesystem::path> pathInside(const std::filesystem::path& folder, const std::string& relative) {
    auto trimmed = relative.substr(std::min(relative.find_first_not_of('/'), relative.size()));
    if (trimmed.empty()) return std::nullopt;
    auto base = folder.lexically_normal();
    auto joined = (base / trimmed).lexically_normal();
    auto inside = joined.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "." || *inside.begin() == "..") return std::nullopt;
    return base / trimmed;
}

}  // namespace

LoRAConfig::LoRAConfig(std::string huggingFaceId, std::optional<std::string> filename, float scale)
    : huggingFaceId(std::move(huggingFaceId)),
      filename(std::move(filename)),
      scale(scale) {}

LoRAConfig::LoRAConfig(std::filesystem::path localURL, float scale)
    : filename(localURL.filename().string()),
      localURL(std::move(localURL)),
      scale(scale) {}

LoRAConfig::LoRAConfig(const LoRAEntry& entry, std::optional<float> scale)
    : LoRAConfig(entry, scale, defaultLorasDirectory()) {}

LoRAConfig::LoRAConfig(const LoRAEntry& entry, std::optional<float> scale, const std::filesystem::path& lorasDirectory)
    : scale(scale.value_or(entry.defaultScale)) {
    if (entry.localPath) {
        // A local style, whatever else the entry names.
        localURL = pathInside(lorasDirectory, *entry.localPath);
        return;
    }
    huggingFaceId = entry.huggingFaceId;
    if (huggingFaceId) filename = entry.weightPath ? entry.weightPath : entry.filename;
}

}  // namespace quorvane
