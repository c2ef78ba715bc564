#pragma once

#include <filesystem>

namespace zimage {

/// Whether anything exists at `path`; an inaccessible path counts as absent.
inline bool existsQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace zimage
