#pragma once
// The folder of imported style files as features see it: one storage service for
// the process, made on first use.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/services/local_lora_import_result.h"

namespace quorvane {

struct LocalLoRAStorageServiceClient {
    /// Copies a ".safetensors" file into the folder; uses the given hash when
    /// present. Throws `LocalLoRAStorageError`.
    std::function<LocalLoRAImportResult(const std::filesystem::path& from,
                                        const std::optional<std::string>& precomputedHash)>
        importFile;
    /// Throws `LocalLoRAStorageError`.
    std::function<void(const std::string& filename)> deleteFile;
    /// The folder with the name appended; nothing for a name that leaves the folder.
    /// Touches neither the disk nor the shared service.
    std::function<std::optional<std::filesystem::path>(const std::string& filename)> fileURL;
    std::function<bool(const std::string& filename)> fileExists;
    std::function<std::vector<std::string>()> listFiles;
    /// Throws `LocalLoRAStorageError`.
    std::function<void()> ensureDirectoryExists;
    /// From a file's base name (no extension).
    std::function<std::string(const std::string& baseName)> generateDisplayName;
    /// 64 lower-case hex digits of the file's SHA-256. Throws `LocalLoRAStorageError`.
    std::function<std::string(const std::filesystem::path& at)> computeFileHash;

    /// What the test value's hashes answer: stands for a digest, names no real file.
    static const std::string dummyHash;

    static LocalLoRAStorageServiceClient live();
    /// Imports name the file after the URL with "Test Style" as suggestion and the
    /// given hash or `dummyHash`; `fileURL` is "/tmp/loras/" + name; display names
    /// are the base name; nothing exists, nothing throws.
    static LocalLoRAStorageServiceClient test();
};

}  // namespace quorvane
