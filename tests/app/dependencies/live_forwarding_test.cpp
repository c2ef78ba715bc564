// Live values pass arguments and errors through to the process's services unchanged.

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/dependencies/local_lora_storage_service_client.h"
#include "app/dependencies/z_image_service_client.h"
#include "core/models/zimage_service_error.h"
#include "core/utils/app_directories.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// An empty hub cache while it lives.
class EmptyHubCache {
public:
    // The folder member is already built when this body runs, so its path is valid.
    EmptyHubCache() { ::setenv("HF_HUB_CACHE", dir_.path().c_str(), 1); }
    // This body runs before the member folder is destroyed, so the variable never names a folder
    // that has gone.
    ~EmptyHubCache() { ::unsetenv("HF_HUB_CACHE"); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testing::TempDir dir_;
};

TEST(LiveForwarding, GenerationErrorsReachTheCallerUnchanged) {
    // Set up before the client is made, so the live service finds the empty cache and no model the
    // user has downloaded.
    EmptyHubCache cache;
    const ZImageServiceClient client = ZImageServiceClient::live();
    EXPECT_EQ(client.getModelCachePath(), cache.path());

    struct Case {
        const char* name;
        GenerationParameters parameters;
        ZImageServiceError::Kind kind;
        // An empty description means that just the kind is compared.
        std::string description;
    };
    const Case cases[] = {
        {"empty prompt",
         {.prompt = ""},
         ZImageServiceError::Kind::invalidParameters,
         "Invalid parameters: Prompt cannot be empty"},
        // The offline flag is passed on: a model that is not downloaded is not fetched.
        {"offline, not downloaded", {.prompt = "a red fox"}, ZImageServiceError::Kind::modelNotCachedOffline, ""},
    };
    for (const Case& c : cases) {
        try {
            // The cache is empty for the first row too, yet that row expects invalidParameters:
            // the prompt is checked before the model is looked for.
            client.generate(c.parameters, /*offlineMode=*/true, {}, {});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ZImageServiceError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description) << c.name;
            }
        }
    }
}

// fileURL answers nullopt for a name that would lead out of the style folder. Joining alone would
// not stop this: ".." climbs to the parent, and an absolute right-hand path replaces the left one
// entirely.
TEST(LiveForwarding, StyleFileLocationsStayInTheStyleFolder) {
    const LocalLoRAStorageServiceClient storage = LocalLoRAStorageServiceClient::live();
    EXPECT_EQ(storage.fileURL("pixel.safetensors"), defaultLorasDirectory() / "pixel.safetensors");
    EXPECT_EQ(storage.fileURL("../escape.safetensors"), std::nullopt);
    EXPECT_EQ(storage.fileURL("/etc/passwd"), std::nullopt);
    // The "z_image_turbo_" prefix is dropped, underscores and hyphens become spaces, and the words
    // are capitalised.
    EXPECT_EQ(storage.generateDisplayName("z_image_turbo_pixel_art-retro"), "Pixel Art Retro");
}

}  // namespace
}  // namespace quorvane
