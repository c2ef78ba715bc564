#pragma once
// A diagnostic over one snapshot folder: logs, file by file, whether the
// weight files the snapshot should hold are present. Loads no tensors.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/log/logger.h"

namespace zimage {

class ZImageWeightsLoader {
public:
    ZImageWeightsLoader(std::filesystem::path snapshot, kit::log::Logger logger);

    /// Logs "<relative path>: found" or ": missing" at info level for the
    /// transformer shards, the text-encoder shards and the VAE weights, in that
    /// order. Never throws.
    void listComponents() const;

    const std::filesystem::path& snapshot() const { return snapshot_; }

private:
    /// The shard files a component's index names (distinct, sorted, each
    /// without a "/" prefixed with the index's folder), or `fallback` when there
    /// is no index, it names none, or it cannot be read (then with a warning).
    std::vector<std::string> resolveShardFiles(const std::optional<std::string>& indexPath,
                                               const std::vector<std::string>& fallback) const;

    std::filesystem::path snapshot_;
    kit::log::Logger logger_;
};

}  // namespace zimage
