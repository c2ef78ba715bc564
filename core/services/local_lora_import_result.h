#pragma once
// What an import into the local style folder produced.

#include <string>

namespace quorvane {

struct LocalLoRAImportResult {
    /// The stored file's name inside the folder (what the catalogue keeps as local path).
    std::string filename;
    /// The source file's last path component, extension included.
    std::string originalName;
    /// The display name proposed for the source file's base name.
    std::string suggestedName;
    /// 64 lower-case hexadecimal digits of the file's SHA-256 (or the hash the caller passed in).
    std::string fileHash;

    bool operator==(const LocalLoRAImportResult&) const = default;
};

}  // namespace quorvane
