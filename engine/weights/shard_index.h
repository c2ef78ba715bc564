#pragma once
// Which shard files a component's safetensors index names.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/log/logger.h"

namespace zimage {

/// The distinct shard files named by the "weight_map" of the index at
/// `indexPath` (relative to `snapshot`), sorted; a name without "/" is taken
/// relative to the index's folder, one with "/" relative to the snapshot. Gives
/// `fallback` when there is no index path, no index file (silently), an index
/// that cannot be read or decoded (with the warning "Failed to parse safetensors
/// index at <path>: <reason>") or an empty "weight_map". A shard name that is
/// absolute or climbs out of the snapshot with ".." makes the index unusable
/// in the same way. Never throws.
std::vector<std::string> resolveShardFiles(const std::filesystem::path& snapshot,
                                           const std::optional<std::string>& indexPath,
                                           const std::vector<std::string>& fallback, const kit::log::Logger& logger);

}  // namespace zimage
