/*
 * Binds the storage operations features use to one process-wide storage service, or to fixed
 * answers for tests. In the live value most operations go through the shared service and create it
 * if they come first; building the file location and the display name use static functions and
 * never create it. The test value keeps no state and works only from its arguments and constants.
 */
#include "app/dependencies/local_lora_storage_service_client.h"

#include "app/dependencies/shared_service.h"
#include "core/services/local_lora_storage_service.h"
#include "core/utils/app_directories.h"

namespace quorvane {

namespace {

LocalLoRAStorageService& sharedService() {
    static SharedService<LocalLoRAStorageService> shared(
        [] { return std::make_shared<LocalLoRAStorageService>(kit::log::Logger("quorvane.lora-storage")); });
    return *shared.get();
}

}  // namespace

// Parentheses matter: they ask for 64 copies of '0', as long as a SHA-256 in hex, while braces
// would make a string of two characters. The string is built during static initialization, so
// static initializers in other source files must not read it.
const std::string LocalLoRAStorageServiceClient::dummyHash(64, '0');

LocalLoRAStorageServiceClient LocalLoRAStorageServiceClient::live() {
    return {
        .importFile =
            [](const std::filesystem::path& from, const std::optional<std::string>& precomputedHash) {
                return sharedService().importFile(from, precomputedHash);
            },
        .deleteFile = [](const std::string& filename) { sharedService().deleteFile(filename); },
        .fileURL =
            [](const std::string& filename) {
                // The folder is looked up on each call instead of being asked of the service.
                return LocalLoRAStorageService::storedFileLocation(defaultLorasDirectory(), filename);
            },
        .fileExists = [](const std::string& filename) { return sharedService().fileExists(filename); },
        .listFiles = [] { return sharedService().listFiles(); },
        .ensureDirectoryExists = [] { sharedService().ensureDirectoryExists(); },
        .generateDisplayName =
            [](const std::string& baseName) { return LocalLoRAStorageService::generateDisplayName(baseName); },
        .computeFileHash = [](const std::filesystem::path& at) { return sharedService().computeFileHash(at); },
    };
}

LocalLoRAStorageServiceClient LocalLoRAStorageServiceClient::test() {
    return {
        .importFile =
            [](const std::filesystem::path& from, const std::optional<std::string>& precomputedHash) {
                const std::string name = from.filename().string();
                // For "/a/ink.safetensors" both names become "ink.safetensors". Without a
                // precomputed hash each import gets the same dummyHash, so code that compares
                // hashes sees two such imports as the same file.
                return LocalLoRAImportResult{.filename = name,
                                             .originalName = name,
                                             .suggestedName = "Test Style",
                                             .fileHash = precomputedHash.value_or(dummyHash)};
            },
        .deleteFile = [](const std::string&) {},
        .fileURL = [](const std::string& filename) -> std::optional<std::filesystem::path> {
            // A path comes back for any name, so a test of the empty answer has to set its own
            // fileURL.
            return std::filesystem::path("/tmp/loras/" + filename);
        },
        .fileExists = [](const std::string&) { return false; },
        .listFiles = [] { return std::vector<std::string>{}; },
        .ensureDirectoryExists = [] {},
        .generateDisplayName = [](const std::string& baseName) { return baseName; },
        .computeFileHash = [](const std::filesystem::path&) { return dummyHash; },
    };
}

}  // namespace quorvane
