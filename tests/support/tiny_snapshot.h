#pragma once
// Tiny model snapshots for tests: the real file layout and configuration shape
// with very small networks.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

/// Configurations of a tiny model: every key of the real files, small sizes.
/// Callers may change any value before writing.
struct TinyConfigs {
    nlohmann::json transformer;
    nlohmann::json vae;
    nlohmann::json scheduler;
    nlohmann::json textEncoder;

    TinyConfigs();
    /// Writes the four configuration files and "model_index.json" into `snapshot`.
    void write(const std::filesystem::path& snapshot) const;
};

}  // namespace quorvane::testing
