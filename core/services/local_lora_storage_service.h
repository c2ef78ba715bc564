#pragma once
// The folder of imported style adapter files ("loras" in the application data
// folder): import under a free name with the file's SHA-256, list, locate, delete,
// and display names for imported files.
//
// Names handed in (a catalogue entry's local path, which users may edit by hand)
// must stay inside the folder: an absolute path or one that climbs out with ".."
// is refused before anything is read, probed or deleted.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/local_lora_import_result.h"
#include "core/services/local_lora_storage_error.h"
#include "kit/log/logger.h"

namespace quorvane {

class LocalLoRAStorageService {
public:
    /// On the default folder (`defaultLorasDirectoryURL()`). Both constructors delete
    /// the hidden copies left by imports that a crash cut short (never creating the folder).
    explicit LocalLoRAStorageService(kit::log::Logger logger);
    LocalLoRAStorageService(std::filesystem::path lorasDirectory, kit::log::Logger logger);

    /// "loras" inside the application data folder.
    static std::filesystem::path defaultLorasDirectoryURL();
    /// The same location as `defaultLorasDirectoryURL()`.
    static std::filesystem::path lorasDirectoryURL() { return defaultLorasDirectoryURL(); }

    /// `folder` + `name` when the name stays inside the folder (relative, no climbing
    /// out with ".."); absent otherwise. Touches no file.
    static std::optional<std::filesystem::path> storedFileLocation(const std::filesystem::path& folder,
                                                                   std::string_view name);

    const std::filesystem::path& lorasDirectory() const { return lorasDirectory_; }

    /// Creates the folder when nothing exists at its path; throws `directoryCreationFailed`.
    void ensureDirectoryExists();
    /// 64 lower-case hex digits of the file's SHA-256, read in pieces; throws `hashComputationFailed`,
    /// or `invalidFile` for a named pipe, a device or a socket (refused without waiting or reading).
    std::string computeFileHash(const std::filesystem::path& at);
    /// Copies a ".safetensors" file (extension in any case) into the folder under a
    /// free name. `precomputedHash` is used unchanged when given. Its header must
    /// read as safetensors and name at least one tensor, else `invalidFile`; a named
    /// pipe, a device or a socket is `invalidFile` before anything is read.
    /// Throws `invalidFile`, `fileNotFound`, `hashComputationFailed`,
    /// `directoryCreationFailed` or `fileCopyFailed`; nothing is copied before all checks pass.
    LocalLoRAImportResult importFile(const std::filesystem::path& from,
                                     std::optional<std::string> precomputedHash = std::nullopt);
    /// Throws `invalidFile` for a name outside the folder, `fileNotFound`, `deleteFailed`.
    void deleteFile(const std::string& filename);
    /// The folder with the name appended (no existence test); absent for a name outside the folder.
    std::optional<std::filesystem::path> fileURL(const std::string& filename) const;
    /// Whether anything exists at folder + name; false for a name outside the folder.
    bool fileExists(const std::string& filename);
    /// Names of the folder's entries ending in ".safetensors" (case-sensitive), in the
    /// file system's order (the hidden copies of unfinished imports end otherwise);
    /// empty when the folder is missing or cannot be read.
    std::vector<std::string> listFiles();

    /// A readable name for a file's base name: a leading "z_image_turbo_",
    /// "z-image-turbo-", "flux_" or "flux-" (any case) removed, "_" and "-" as
    /// spaces, each word capitalised. "z_image_turbo_pixel_art-retro" → "Pixel Art Retro".
    static std::string generateDisplayName(std::string_view from);

private:
    void ensureDirectoryExistsLocked();
    std::string computeFileHashLocked(const std::filesystem::path& at);
    /// Deletes the hidden copies left by imports that a crash cut short.
    void removeUnfinishedImports();

    std::filesystem::path lorasDirectory_;
    kit::log::Logger logger_;
    std::mutex mutex_;
};

}  // namespace quorvane
