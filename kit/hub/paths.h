#pragma once
// Checks on names that come from outside (user text, catalogues, hub listings)
// before they become paths or URLs.

#include <filesystem>
#include <optional>
#include <string>

namespace kit::hub {

/// A relative path with its empty pieces dropped, or nothing when it would
/// leave its folder: an absolute path, a ".." or "." piece, a control character
/// or a backslash.
std::optional<std::string> safeRelativePath(const std::string& path);

/// Percent-encodes a text for one URL path segment (RFC 3986 unreserved kept).
std::string urlEncodeSegment(const std::string& text);
/// Percent-encodes each "/"-separated piece of a path, keeping the slashes.
std::string urlEncodePath(const std::string& path);

/// The hub cache's folder of a model repository: "owner/name" → "models--owner--name"
/// (every "/" becomes "--").
std::string cacheFolderName(const std::string& repoId);

/// Whether a repository path matches a glob pattern ("*" also matches "/").
bool globMatches(const std::string& pattern, const std::string& path);

}  // namespace kit::hub
