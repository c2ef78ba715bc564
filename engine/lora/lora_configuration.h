#pragma once
// A style adapter source with the strength it is applied at.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/lora/lora_source.h"

namespace zimage {

struct LoRAConfiguration {
    /// The scale is clamped into 0…1: at most 1.0, anything not ≥ 0 becomes 0,
    /// and NaN becomes 1.0.
    LoRAConfiguration(LoRASource source, float scale = 1.0f);

    /// A local adapter file; a relative path is taken against the current folder.
    static LoRAConfiguration local(const std::string& path, float scale = 1.0f);
    static LoRAConfiguration local(const char* path, float scale = 1.0f) { return local(std::string(path), scale); }
    /// A local adapter file at a path used as given.
    static LoRAConfiguration local(const std::filesystem::path& url, float scale = 1.0f);
    static LoRAConfiguration huggingFace(const std::string& modelId,
                                         const std::optional<std::string>& filename = std::nullopt, float scale = 1.0f);

    LoRASource source;
    float scale;

    bool operator==(const LoRAConfiguration&) const = default;
};

}  // namespace zimage
