#pragma once
// Whole-file reads and crash-safe whole-file writes, with errors that say which
// file and why.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

/// The file's bytes; throws `quorvane::Error` naming the file and the system's reason.
/// Only a regular file is read: a named pipe, a device or a socket is refused at once.
std::string readFileBytes(const std::filesystem::path& path);

/// Replaces the file at `path` whole: the bytes go to a hidden temporary file in the
/// same folder (`savingFile(path)`), which is flushed to disk and
/// renamed over `path`. A crash at any point leaves either the old file or the new
/// one, never a part of either. Keeps the old file's permissions. Throws
/// `quorvane::Error` naming the file and the reason; the temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

/// The hidden name beside `path` under which its next version is prepared:
/// folder / ("." + file name + suffix).
std::filesystem::path temporarySibling(const std::filesystem::path& path, std::string_view suffix);

/// The hidden file beside `path` in which `writeFileAtomically` prepares its next
/// version: folder / ("." + file name + ".saving"). A crash mid-save leaves it behind.
std::filesystem::path savingFile(const std::filesystem::path& path);

/// Flushes the file's content to disk; throws `quorvane::Error`.
void syncFile(const std::filesystem::path& path);

/// Renames `from` over `to` (same folder) and flushes the folder, so the new name
/// survives a crash; throws `quorvane::Error`.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

/// The first free name in `folder`: baseName + "." + extension, else
/// baseName + "-" + n + "." + extension for n = 1, 2, …
std::string uniqueFilename(const std::filesystem::path& folder, const std::string& baseName,
                           const std::string& extension);

}  // namespace quorvane
