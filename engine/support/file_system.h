#pragma once

#include <filesystem>
#include <string>

namespace zimage {

/// Whether anything exists at `path`; an inaccessible path counts as absent.
inline bool existsQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

/// Throws FileReadError unless `path` is (or links to) a regular file. Checked
/// without waiting, before a reader opens it: a named pipe's open would wait for a
/// writer, and a device such as /dev/zero never ends.
void requireRegularFile(const std::filesystem::path& path);

/// The whole content of a regular file, checked as `requireRegularFile` does; throws FileReadError.
std::string readRegularFile(const std::filesystem::path& path);

}  // namespace zimage
