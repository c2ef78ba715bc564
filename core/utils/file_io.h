#pragma once
// Whole-file reads and in-place writes with errors that say which file and why.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

/// The file's bytes; throws `quorvane::Error` naming the file and the system's reason.
std::string readFileBytes(const std::filesystem::path& path);

/// Replaces the file's content in place (the same file stays at the path, no
/// temporary file is renamed over it), creating it when missing, and flushes it to
/// disk before returning. Throws `quorvane::Error` naming the file and the reason.
void writeFileInPlace(const std::filesystem::path& path, std::string_view bytes);

/// The first free name in `folder`: baseName + "." + extension, else
/// baseName + "-" + n + "." + extension for n = 1, 2, …
std::string uniqueFilename(const std::filesystem::path& folder, const std::string& baseName,
                           const std::string& extension);

}  // namespace quorvane
