// The test values answer as their tables say, and a test can replace one
// operation without disturbing the others.

#include <cstdlib>

#include <QDir>
#include <gtest/gtest.h>

#include "app/dependencies/database_service_client.h"
#include "app/dependencies/image_preprocessing_service_client.h"
#include "app/dependencies/local_lora_storage_service_client.h"
#include "app/dependencies/lora_catalog_service_client.h"
#include "app/dependencies/model_update_service_client.h"
#include "app/dependencies/open_panel_client.h"
#include "app/dependencies/save_panel_client.h"
#include "app/dependencies/sparkle_client.h"
#include "app/dependencies/style_file_open_panel_client.h"
#include "app/dependencies/z_image_service_client.h"

namespace quorvane {
namespace {

// The variable is set before the client is built, so a test value that read the environment would
// answer /elsewhere/hub. The expected path comes from the home directory alone, which keeps tests
// independent of the machine's cache settings.
TEST(ClientTestValues, GenerationServiceAnswersFixedValues) {
    ::setenv("HF_HUB_CACHE", "/elsewhere/hub", 1);
    const ZImageServiceClient client = ZImageServiceClient::test();
    EXPECT_EQ(client.getModelCachePath(),
              std::filesystem::path(QDir::homePath().toStdString()) / ".cache/huggingface/hub");
    ::unsetenv("HF_HUB_CACHE");
    EXPECT_FALSE(client.isModelCached(ModelVariant::full));
    EXPECT_FALSE(client.isControlNetCached());
    EXPECT_FALSE(client.isControlNetCachedForModel("owner/name"));
    EXPECT_EQ(client.getModelCacheSize(), 0);
    // An empty list agrees with the size of 0 and the false answers above: the test values
    // describe a machine with nothing downloaded.
    EXPECT_TRUE(client.getCachedModelVariants().empty());
    EXPECT_NO_THROW(client.deleteModelCache());
    EXPECT_EQ(ModelUpdateServiceClient::test().checkForUpdates("owner/name"), std::nullopt);
}

// Operations with no sensible fixed answer end the process and print their own name, so a test
// that reaches one by accident shows which operation it has to replace.
TEST(ClientTestValues, UnanswerableOperationsStopTheProcessWithTheirName) {
    // The threadsafe style starts the test binary afresh for a death test instead of just forking,
    // which matters when other threads may be running. GoogleTest puts its flags back when the
    // test ends.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ZImageServiceClient generation = ZImageServiceClient::test();
    // The statement runs in a child process, so this process survives to try the next one. The
    // text is a regular expression searched for in the child's error output, so it may stand
    // anywhere in it.
    EXPECT_DEATH(generation.generate({}, false, {}, {}), "ZImageServiceClient.generate not implemented for tests");
    const ImagePreprocessingServiceClient preprocessing = ImagePreprocessingServiceClient::test();
    EXPECT_DEATH(preprocessing.processAllModes("a.png"),
                 "ImagePreprocessingServiceClient.processAllModes not implemented for tests");
    EXPECT_DEATH(preprocessing.processInpaintSource("a.png"),
                 "ImagePreprocessingServiceClient.processInpaintSource not implemented for tests");
}

TEST(ClientTestValues, StoresAnswerEmptyAndCatalogueAnswersTheBuiltInOne) {
    const DatabaseServiceClient database = DatabaseServiceClient::test();
    // An unknown id is accepted silently here, whereas the live client throws DatabaseError for
    // one.
    EXPECT_NO_THROW(database.deleteImage("ANY"));
    EXPECT_EQ(database.getGalleryCount(std::nullopt), 0);
    EXPECT_EQ(database.getGalleryCount("fox"), 0);
    EXPECT_EQ(database.getFullImage("ANY"), std::nullopt);

    const LoRACatalogServiceClient catalog = LoRACatalogServiceClient::test();
    const LoRACatalog bundled = LoRACatalog::bundled();
    EXPECT_EQ(catalog.getCatalog().loras, bundled.loras);
    // Removing a style answers a catalogue too, and the test value gives the bundled one whatever
    // id is passed.
    EXPECT_EQ(catalog.removeLoRA("anything").categories, bundled.categories);
    // The flag would turn true if startWatching reported the current catalogue at once; the test
    // value must not call back during the call.
    bool called = false;
    catalog.startWatching([&](const LoRACatalog&) { called = true; });
    EXPECT_FALSE(called);
    // The hash that a test import reports by default must match no catalogue entry.
    EXPECT_EQ(catalog.findLoRAByHash(LocalLoRAStorageServiceClient::dummyHash), std::nullopt);
}

// None of these paths has to exist: the answers are derived from the arguments or fixed, without
// reading a file.
TEST(ClientTestValues, LocalStyleStorageAnswersItsFixedValues) {
    const LocalLoRAStorageServiceClient storage = LocalLoRAStorageServiceClient::test();
    const std::string& dummy = LocalLoRAStorageServiceClient::dummyHash;
    EXPECT_EQ(dummy.size(), 64u);

    // The file name is the last part of the path, here "Pixel Art.safetensors", while the
    // suggested name is fixed and ignores it.
    const LocalLoRAImportResult withoutHash = storage.importFile("/some/where/Pixel Art.safetensors", std::nullopt);
    EXPECT_EQ(withoutHash.filename, "Pixel Art.safetensors");
    EXPECT_EQ(withoutHash.originalName, "Pixel Art.safetensors");
    EXPECT_EQ(withoutHash.suggestedName, "Test Style");
    EXPECT_EQ(withoutHash.fileHash, dummy);
    // A hash given by the caller comes back as it is; the dummy stands in just when none is given.
    EXPECT_EQ(storage.importFile("/x/b.safetensors", "abc").fileHash, "abc");

    EXPECT_EQ(storage.fileURL("style.safetensors"), std::filesystem::path("/tmp/loras/style.safetensors"));
    EXPECT_FALSE(storage.fileExists("style.safetensors"));
    // The name comes back unchanged, unlike the live value, which drops the prefix and capitalises
    // the words.
    EXPECT_EQ(storage.generateDisplayName("z_image_turbo_pixel"), "z_image_turbo_pixel");
    EXPECT_EQ(storage.computeFileHash("/no/such/file"), dummy);
}

TEST(ClientTestValues, PanelsAndUpdaterAnswerWithoutShowingAnything) {
    // The open panels answer nullopt, the same answer as when a user cancels, so code under test
    // takes its cancelled path unless the operation is replaced.
    EXPECT_EQ(SavePanelClient::test().saveFile({1, 2}, "a.png", {ContentType::png()}), std::nullopt);
    EXPECT_EQ(OpenPanelClient::test().selectImageFile(OpenPanelClient::ImageUse::guide), std::nullopt);
    EXPECT_EQ(StyleFileOpenPanelClient::test().selectStyleFile(), std::nullopt);

    const SparkleClient updates = SparkleClient::test();
    EXPECT_TRUE(updates.canCheckForUpdates());
    EXPECT_FALSE(updates.automaticallyChecksForUpdates());
    EXPECT_EQ(updates.lastUpdateCheckDate(), std::nullopt);
}

// Operations are assignable members of the client value, so the copy must not be const, and a
// replacement affects this copy without touching what test() returns next.
TEST(ClientTestValues, ReplacingOneOperationLeavesTheOthers) {
    LocalLoRAStorageServiceClient storage = LocalLoRAStorageServiceClient::test();
    storage.fileExists = [](const std::string& name) { return name == "kept.safetensors"; };
    EXPECT_TRUE(storage.fileExists("kept.safetensors"));
    EXPECT_EQ(storage.fileURL("kept.safetensors"), std::filesystem::path("/tmp/loras/kept.safetensors"));
    // The replaced fileExists now knows this file, yet importFile keeps its fixed answer: the
    // operations don't consult one another.
    EXPECT_EQ(storage.importFile("/x/kept.safetensors", std::nullopt).suggestedName, "Test Style");

    ZImageServiceClient generation = ZImageServiceClient::test();
    generation.isModelCached = [](ModelVariant variant) { return variant == ModelVariant::full; };
    EXPECT_TRUE(generation.isModelCached(ModelVariant::full));
    EXPECT_FALSE(generation.isControlNetCached());
    EXPECT_EQ(generation.getModelCacheSize(), 0);
}

// The extension of the last path component decides. "a.safetensors.bak" ends in .bak,
// "safetensors" has no dot, and in "/dir.safetensors/a" the match belongs to a folder.
// "a.safetensors/" ends in a separator, so its last component is empty.
TEST(StyleFileOpenPanelClient, AcceptsOnlyTheStyleFileExtensionInAnyCase) {
    struct Case {
        const char* file;
        bool accepted;
    };
    const Case cases[] = {
        {"a.safetensors", true},          {"A.SAFETENSORS", true},
        {"/dir/Mixed.SafeTensors", true}, {"a.bin", false},
        {"a.safetensors.bak", false},     {"safetensors", false},
        {"/dir.safetensors/a", false},    {"a.safetensors/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StyleFileOpenPanelClient::isStyleFile(c.file), c.accepted) << c.file;
    }
}

}  // namespace
}  // namespace quorvane
