#include "core/services/local_lora_storage_service.h"

#include <algorithm>
#include <sstream>

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include "core/utils/app_directories.h"
#include "core/utils/file_io.h"
#include "core/utils/text_case.h"
#include "core/utils/uuid.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/weights/safe_tensors_reader.h"
#include "kit/base/regular_file.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The hidden copy of an import in progress: "." + final name + "." + a token of its
// own + this. The import holds a lock on it while it copies, so that another
// instance of the application, clearing what crashed imports left, leaves it alone.
constexpr std::string_view kImportingSuffix = ".importing";

bool isUnfinishedImport(const std::string& name) { return name.starts_with('.') && name.ends_with(kImportingSuffix); }

/// Opens a style file only when it is (or links to) a regular file, without waiting:
/// a named pipe would block the open, and a device such as /dev/zero would be hashed
/// or copied forever. Those, and sockets, are `invalidFile`; any other failure to open
/// (missing, no permission, a folder, a broken link) is `otherwise` with the reason.
kit::FileDescriptor openStyleFile(const fs::path& file, LocalLoRAStorageError (*otherwise)(std::string)) {
    try {
        return kit::openRegularFile(file);
    } catch (const kit::FileOpenError& error) {
        switch (error.kind) {
            case kit::FileOpenError::Kind::pipe:
            case kit::FileOpenError::Kind::device:
            case kit::FileOpenError::Kind::socket:
                throw LocalLoRAStorageError::invalidFile("The file " + error.reason + ", not a regular file");
            default: throw otherwise(error.reason);
        }
    }
}

LocalLoRAStorageError unreadableStyleFile(std::string) {
    return LocalLoRAStorageError::invalidFile("The file cannot be read");
}

/// Refuses a file that is no readable safetensors file or holds no tensor. Only
/// the header is read (its length, its JSON, every tensor's range within the
/// file); the reader's own error goes to the log.
void checkStyleFile(const fs::path& file, const kit::log::Logger& logger) {
    std::optional<zimage::SafeTensorsReader> reader;
    try {
        reader.emplace(file);
    } catch (const zimage::FileReadError& error) {
        logger.warning("Refused style file " + file.string() + ": " + error.what());
        throw LocalLoRAStorageError::invalidFile("The file cannot be read");
    } catch (const zimage::Error& error) {
        logger.warning("Refused style file " + file.string() + ": " + error.what());
        throw LocalLoRAStorageError::invalidFile("The file is not a safetensors file");
    }
    if (reader->tensorNames().empty()) {
        logger.warning("Refused style file " + file.string() + ": no tensors");
        throw LocalLoRAStorageError::invalidFile("The file holds no tensors");
    }
    // The names tell whether the file is an adapter at all, as generating with it
    // would find out later (no tensor is read).
    if (!zimage::LoRAWeightLoader::holdsAdapterPair(reader->tensorNames())) {
        logger.warning("Refused style file " + file.string() + ": no adapter weight pairs");
        throw LocalLoRAStorageError::invalidFile(
            "The file is no style adapter: it holds no lora_down/lora_up or lora_A/lora_B weight pairs");
    }
}

}  // namespace

LocalLoRAStorageService::LocalLoRAStorageService(kit::log::Logger logger)
    : LocalLoRAStorageService(defaultLorasDirectoryURL(), std::move(logger)) {}

LocalLoRAStorageService::LocalLoRAStorageService(fs::path lorasDirectory, kit::log::Logger logger)
    : lorasDirectory_(std::move(lorasDirectory)),
      logger_(std::move(logger)) {
    // A crash during an import leaves its hidden copy, up to the style file's size.
    removeUnfinishedImports();
}

fs::path LocalLoRAStorageService::defaultLorasDirectoryURL() { return defaultLorasDirectory(); }

std::optional<fs::path> LocalLoRAStorageService::storedFileLocation(const fs::path& folder, std::string_view name) {
    fs::path relative(name);
    if (name.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return std::nullopt;
    auto normal = relative.lexically_normal();
    // Whatever climbs out ("..", "a/../../b") or names the folder itself ("." , "a/..") is refused.
    if (normal.empty() || normal == "." || *normal.begin() == "..") return std::nullopt;
    return folder / normal;
}

void LocalLoRAStorageService::ensureDirectoryExists() {
    std::lock_guard lock(mutex_);
    ensureDirectoryExistsLocked();
}

void LocalLoRAStorageService::ensureDirectoryExistsLocked() {
    std::error_code error;
    if (fs::exists(fs::symlink_status(lorasDirectory_, error))) return;
    fs::create_directories(lorasDirectory_, error);
    if (error) throw LocalLoRAStorageError::directoryCreationFailed(error.message());
    logger_.info("Created LoRA storage directory: " + lorasDirectory_.string());
}

std::string LocalLoRAStorageService::computeFileHash(const fs::path& at) {
    std::lock_guard lock(mutex_);
    return computeFileHashLocked(at);
}

std::string LocalLoRAStorageService::computeFileHashLocked(const fs::path& at) {
    auto descriptor = openStyleFile(at, &LocalLoRAStorageError::hashComputationFailed);
    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw LocalLoRAStorageError::hashComputationFailed(file.errorString().toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file in pieces: style files run to hundreds of megabytes.
    if (!hash.addData(&file)) throw LocalLoRAStorageError::hashComputationFailed(file.errorString().toStdString());
    return hash.result().toHex().toStdString();
}

LocalLoRAImportResult LocalLoRAStorageService::importFile(const fs::path& from,
                                                          std::optional<std::string> precomputedHash) {
    std::lock_guard lock(mutex_);
    auto extension = from.extension().string();
    if (lowercasedASCII(extension) != ".safetensors")
        throw LocalLoRAStorageError::invalidFile("Only .safetensors files are supported");
    std::error_code error;
    if (!fs::exists(from, error)) throw LocalLoRAStorageError::fileNotFound(from.string());
    openStyleFile(from, &unreadableStyleFile);
    checkStyleFile(from, logger_);

    auto hash = precomputedHash ? *precomputedHash : computeFileHashLocked(from);
    ensureDirectoryExistsLocked();

    auto originalName = from.filename().string();
    auto baseName = from.stem().string();
    removeUnfinishedImports();
    auto filename = uniqueFilename(lorasDirectory_, baseName, "safetensors");
    // Copied under a hidden name, flushed, then renamed: a crash mid-copy leaves only
    // a leftover that the listing ignores and the storage's next start (its first
    // use in a run) or next import removes, never a partial file under the final name.
    auto destination = lorasDirectory_ / filename;
    std::string hiddenSuffix = ".";
    hiddenSuffix += newUUIDString().substr(0, 8);
    hiddenSuffix += kImportingSuffix;
    auto temporary = temporarySibling(destination, hiddenSuffix);
    const kit::WorkLock held(temporary, /*create=*/true);
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    std::error_code ignored;
    if (error) {
        fs::remove(temporary, ignored);
        throw LocalLoRAStorageError::fileCopyFailed(error.message());
    }
    try {
        syncFile(temporary);
        renameDurably(temporary, destination);
    } catch (const std::exception& failure) {
        fs::remove(temporary, ignored);
        throw LocalLoRAStorageError::fileCopyFailed(failure.what());
    }

    logger_.info("Imported LoRA file: " + originalName + " -> " + filename + " (hash: " + hash.substr(0, 8) + "...)");
    return {filename, originalName, generateDisplayName(baseName), hash};
}

void LocalLoRAStorageService::removeUnfinishedImports() {
    std::error_code error;
    fs::directory_iterator entries(lorasDirectory_, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto name = entries->path().filename().string();
        if (!isUnfinishedImport(name) || kit::isHeldByWorkLock(entries->path()).value_or(false)) continue;
        std::error_code removal;
        if (fs::remove(entries->path(), removal))
            logger_.info("Removed an unfinished import: " + name);
        else if (removal)
            logger_.warning("Failed to remove an unfinished import " + name + ": " + removal.message());
    }
}

void LocalLoRAStorageService::deleteFile(const std::string& filename) {
    std::lock_guard lock(mutex_);
    auto location = storedFileLocation(lorasDirectory_, filename);
    if (!location) throw LocalLoRAStorageError::invalidFile("Not a file in the LoRA folder: " + filename);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(*location, error))) throw LocalLoRAStorageError::fileNotFound(filename);
    fs::remove(*location, error);
    if (error) throw LocalLoRAStorageError::deleteFailed(error.message());
    logger_.info("Deleted LoRA file: " + filename);
}

std::optional<fs::path> LocalLoRAStorageService::fileURL(const std::string& filename) const {
    return storedFileLocation(lorasDirectory_, filename);
}

bool LocalLoRAStorageService::fileExists(const std::string& filename) {
    // No lock: an import holds it through its hash and copy (seconds for a large
    // file), and a stored file appears by one rename.
    auto location = storedFileLocation(lorasDirectory_, filename);
    std::error_code error;
    return location && fs::exists(*location, error);
}

std::vector<std::string> LocalLoRAStorageService::listFiles() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(lorasDirectory_, error))) return names;
    fs::directory_iterator entries(lorasDirectory_, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto name = entries->path().filename().string();
        if (name.ends_with(".safetensors")) names.push_back(name);  // never an unfinished import's copy
    }
    if (error) {
        logger_.warning("Failed to list loras directory: " + error.message());
        return {};
    }
    return names;
}

std::string LocalLoRAStorageService::generateDisplayName(std::string_view from) {
    std::string name(from);
    auto lowered = lowercasedASCII(name);
    for (std::string_view prefix : {"z_image_turbo_", "z-image-turbo-", "flux_", "flux-"}) {
        if (lowered.starts_with(prefix)) {
            name.erase(0, prefix.size());
            break;
        }
    }
    std::replace(name.begin(), name.end(), '_', ' ');
    std::replace(name.begin(), name.end(), '-', ' ');
    std::istringstream pieces(name);
    std::string piece, joined;
    while (std::getline(pieces, piece, ' ')) {
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return capitalizedWords(joined, " ");
}

}  // namespace quorvane
