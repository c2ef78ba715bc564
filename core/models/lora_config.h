#pragma once
// The style adapter chosen for one request: a hub style or a local file.

#include <filesystem>
#include <optional>
#include <string>

#include "core/models/lora_entry.h"

namespace quorvane {

struct LoRAConfig {
    /// Model-hub repository of the adapter.
    std::optional<std::string> huggingFaceId;
    /// The weight file inside that repository, or the local file's own name.
    std::optional<std::string> filename;
    /// An adapter file on this machine.
    std::optional<std::filesystem::path> localURL;
    /// Strength; not clamped here (the generation service clamps it).
    float scale = 1.0f;

    /// A hub style.
    LoRAConfig(std::string huggingFaceId, std::optional<std::string> filename, float scale);
    /// A local style; `filename` is the file's last path component.
    LoRAConfig(std::filesystem::path localURL, float scale);
    /// The style of a catalogue entry, with `scale` or else the entry's default.
    /// An entry's local path is resolved inside `lorasDirectory`; a path that
    /// would leave that folder, like an entry with neither a local path nor a
    /// hub id, gives a record that names no style.
    explicit LoRAConfig(const LoRAEntry& entry, std::optional<float> scale = std::nullopt);
    LoRAConfig(const LoRAEntry& entry, std::optional<float> scale, const std::filesystem::path& lorasDirectory);

    /// True exactly when `localURL` is present.
    bool isLocal() const { return localURL.has_value(); }

    bool operator==(const LoRAConfig&) const = default;
};

}  // namespace quorvane
