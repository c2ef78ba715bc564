// The settings state, its tabs, the import error and the style import file reader.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features/settings/settings_feature.h"
#include "core/utils/iso8601.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
using State = SettingsFeature::State;
using SettingsTab = State::SettingsTab;
using ImportError = SettingsFeature::ImportError;

// Checks the data side of the settings feature: the state's defaults and equality, the tabs' raw
// values, the import error's texts, and the reader that turns a style file into entries. The
// import tests build JSON from two sample entries, wrap them as an array or a catalogue, and
// either write the text to a temporary folder for importLoRAFile or pass it straight to
// parseLoRAJSON. A result holds either entries or a failure, and the fixture table compares
// failure messages word for word. The tests share nothing but constant texts, so their order does
// not matter.
TEST(SettingsState, FreshStateHoldsTheDefaults) {
    const State state;
    EXPECT_EQ(state.selectedTab, SettingsTab::general);
    EXPECT_EQ(state.defaultModel, ModelVariant::quantized8bit);
    EXPECT_EQ(state.defaultWidth, 512);
    EXPECT_EQ(state.defaultHeight, 512);
    EXPECT_EQ(state.defaultSteps, 9);
    EXPECT_EQ(state.gpuCacheLimit, 2048);
    // The flags are joined with ||, so a single one starting as true fails the whole expectation.
    EXPECT_FALSE(state.autoSave || state.offlineModeEnabled || state.enablePromptEnhancement ||
                 state.isLoadingCatalog || state.showAddLoRASheet || state.isLoadingCacheInfo ||
                 state.showDeleteModelConfirmation || state.isDeletingModels || state.isCheckingForUpdates ||
                 state.isCheckingForAppUpdates || state.automaticAppUpdatesEnabled);
    // These are optionals tested for presence, not for content: an importError holding an empty
    // string would count as set and fail here.
    EXPECT_FALSE(state.loraCatalog || state.editingLoRA || state.importError || state.lastUpdateCheck ||
                 state.lastAppUpdateCheck);
    EXPECT_EQ(state.modelCachePath, "");
    EXPECT_EQ(state.modelCacheSize, 0);
    EXPECT_TRUE(state.cachedModels.empty());
    EXPECT_TRUE(state.modelUpdateAvailable.empty());
    EXPECT_EQ(state.controlNetRepo8bit, "velko/Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps-8bit");
    EXPECT_EQ(state.controlNetFile8bit, "model.safetensors");
    EXPECT_EQ(state.controlNetRepoFull, "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.1");
    EXPECT_EQ(state.controlNetFileFull, "Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps.safetensors");
}

// Applies one change at a time to a default state and expects the result to differ from an
// untouched one. A field left out of the comparison shows up as a change that still compares
// equal.
TEST(SettingsState, EveryFieldTakesPartInEquality) {
    // Each setter has to pick a value other than the default, or its row proves nothing: 768
    // against 512, "" against a repository name that is not empty. Three rows test presence rather
    // than content: importError set to "" must differ from no error, a default date from no date,
    // and a false entry in modelUpdateAvailable from an empty map.
    const std::vector<std::pair<const char*, std::function<void(State&)>>> changes{
        {"selectedTab", [](State& s) { s.selectedTab = SettingsTab::storage; }},
        {"defaultModel", [](State& s) { s.defaultModel = ModelVariant::full; }},
        {"defaultWidth", [](State& s) { s.defaultWidth = 768; }},
        {"defaultHeight", [](State& s) { s.defaultHeight = 768; }},
        {"defaultSteps", [](State& s) { s.defaultSteps = 12; }},
        {"gpuCacheLimit", [](State& s) { s.gpuCacheLimit = 4096; }},
        {"autoSave", [](State& s) { s.autoSave = true; }},
        {"galleryImageCount", [](State& s) { s.galleryImageCount = 3; }},
        {"offlineModeEnabled", [](State& s) { s.offlineModeEnabled = true; }},
        {"enablePromptEnhancement", [](State& s) { s.enablePromptEnhancement = true; }},
        {"loraCatalog", [](State& s) { s.loraCatalog = LoRACatalog::empty(); }},
        {"isLoadingCatalog", [](State& s) { s.isLoadingCatalog = true; }},
        {"editingLoRA", [](State& s) { s.editingLoRA = LoRAEntry{}; }},
        {"showAddLoRASheet", [](State& s) { s.showAddLoRASheet = true; }},
        {"importError", [](State& s) { s.importError = ""; }},
        {"modelCachePath", [](State& s) { s.modelCachePath = "/x"; }},
        {"modelCacheSize", [](State& s) { s.modelCacheSize = 1; }},
        {"isLoadingCacheInfo", [](State& s) { s.isLoadingCacheInfo = true; }},
        {"cachedModels", [](State& s) { s.cachedModels = {"ControlNet"}; }},
        {"showDeleteModelConfirmation", [](State& s) { s.showDeleteModelConfirmation = true; }},
        {"isDeletingModels", [](State& s) { s.isDeletingModels = true; }},
        {"modelUpdateAvailable", [](State& s) { s.modelUpdateAvailable[ModelVariant::full] = false; }},
        {"lastUpdateCheck", [](State& s) { s.lastUpdateCheck = SettingsFeature::Date{}; }},
        {"isCheckingForUpdates", [](State& s) { s.isCheckingForUpdates = true; }},
        {"isCheckingForAppUpdates", [](State& s) { s.isCheckingForAppUpdates = true; }},
        {"lastAppUpdateCheck", [](State& s) { s.lastAppUpdateCheck = SettingsFeature::Date{}; }},
        {"automaticAppUpdatesEnabled", [](State& s) { s.automaticAppUpdatesEnabled = true; }},
        {"controlNetRepo8bit", [](State& s) { s.controlNetRepo8bit = ""; }},
        {"controlNetFile8bit", [](State& s) { s.controlNetFile8bit = ""; }},
        {"controlNetRepoFull", [](State& s) { s.controlNetRepoFull = ""; }},
        {"controlNetFileFull", [](State& s) { s.controlNetFileFull = ""; }},
    };
    // Pins the table's length, so adding or dropping a row means changing this number too.
    ASSERT_EQ(changes.size(), 31u);
    // The baseline for the loop: if two default states compared unequal, the inequality checks
    // below would pass for the wrong reason.
    EXPECT_EQ(State(), State());
    for (const auto& [field, change] : changes) {
        // A new state for each row keeps earlier changes from hiding a field that is not compared.
        State changed;
        change(changed);
        EXPECT_NE(changed, State()) << field;
    }
}

// The lookup accepts only the exact text, and the order of allCases is fixed along with the raw
// values.
TEST(SettingsState, TabsAreBuiltFromTheirExactRawValue) {
    EXPECT_EQ(SettingsTab::fromRawValue("Models"), SettingsTab::models);
    EXPECT_EQ(SettingsTab::fromRawValue("General"), SettingsTab::general);
    // One near miss of each kind: wrong case, an unknown name, the empty string, and a trailing
    // space that must not be trimmed.
    for (const char* text : {"models", "Advanced", "", "Storage "})
        EXPECT_FALSE(SettingsTab::fromRawValue(text)) << text;
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(SettingsTab::allCases.size(), 3u);
    EXPECT_EQ(SettingsTab::allCases[0].rawValue(), "General");
    EXPECT_EQ(SettingsTab::allCases[1].rawValue(), "Models");
    EXPECT_EQ(SettingsTab::allCases[2].rawValue(), "Storage");
}

TEST(SettingsImportError, TextsAndEquality) {
    EXPECT_EQ(ImportError::fileReadFailed("x").description(), "Failed to read file: x");
    // An empty reason still leaves the prefix with its trailing space.
    EXPECT_EQ(ImportError::fileReadFailed("").description(), "Failed to read file: ");
    // The reason given to invalidFormat stays out of the text shown to the user, which names the
    // accepted shapes instead.
    EXPECT_EQ(ImportError::invalidFormat("a reason for the log").description(),
              "Invalid JSON format. Expected a LoRA entry, array of entries, or catalog.");
    EXPECT_EQ(ImportError::noEntriesFound().description(), "No valid LoRA entries found in the file.");

    EXPECT_EQ(ImportError::fileReadFailed("a"), ImportError::fileReadFailed("a"));
    // Unlike a format error, a read failure carries its reason into equality, so "a" and "b" are
    // different errors.
    EXPECT_NE(ImportError::fileReadFailed("a"), ImportError::fileReadFailed("b"));
    EXPECT_NE(ImportError::invalidFormat(), ImportError::noEntriesFound());
    // The log reason of a format error is no part of its identity.
    EXPECT_EQ(ImportError::invalidFormat("one"), ImportError::invalidFormat("two"));
}

namespace {

// A bare JSON object without brackets, so it can stand alone, in an array or in a catalogue. The
// "extra" key is unknown on purpose: the reader has to ignore it, not reject the entry.
const char* kEntryA = R"({"id": "a", "name": "A", "category": "anime", "filename": "a.safetensors",
                          "defaultScale": 0.8, "tags": ["x", "y"], "localPath": "a.safetensors", "extra": 1})";
// The counterpart to kEntryA: a whole-number scale, empty tags, a repository instead of a local
// path, and a category that catalogText does not declare. Importing it must still succeed.
const char* kEntryB = R"({"id": "b", "name": "B", "category": "my-styles", "filename": "b.safetensors",
                          "defaultScale": 1, "tags": [], "huggingFaceId": "owner/b", "triggerWord": "bee"})";

// Wraps entries in a catalogue. The texts are pasted in unescaped, so loras must be
// comma-separated JSON objects or empty, and date must contain no quotes.
std::string catalogText(const std::string& loras, const std::string& date = "2024-01-02T03:04:05Z") {
    // The first literal ends with the date's opening quote and the next one begins with its
    // closing quote.
    return R"({"version": 1, "lastUpdated": ")" + date + R"(", "categories": [{"id": "anime", "name": "Anime"}],
               "loras": [)" +
           loras + "]}";
}

// Repeats the message literally instead of asking ImportError for it, so a changed wording fails
// the table.
const std::string kInvalid = "Invalid JSON format. Expected a LoRA entry, array of entries, or catalog.";
const std::string kNoEntries = "No valid LoRA entries found in the file.";

}  // namespace

TEST(SettingsImportFile, FixtureTable) {
    // An empty error marks a row that must succeed; otherwise ids is not looked at.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;  // expected entries, when the import succeeds
        std::string error;             // expected message, when it fails
    };
    // Two failures are kept apart here: well-formed input without entries gives kNoEntries,
    // anything malformed gives kInvalid. One bad entry rejects the whole array, so the valid entry
    // "a" beside an entry without tags is not imported, and a bad date rejects a catalogue whose
    // entries are fine. Null in an optional field counts as absent. "42" is valid JSON but none of
    // the accepted shapes. The "b", "a" row shows that file order is kept, not sorted.
    const std::vector<Case> cases{
        {"one entry", kEntryA, {"a"}, ""},
        {"array of two", "[" + std::string(kEntryB) + "," + kEntryA + "]", {"b", "a"}, ""},
        {"saved catalogue", catalogText(std::string(kEntryA) + "," + kEntryB), {"a", "b"}, ""},
        {"empty array", "[]", {}, kNoEntries},
        {"empty catalogue", catalogText(""), {}, kNoEntries},
        {"entry without tags in an array",
         "[" + std::string(kEntryA) +
             R"(, {"id": "c", "name": "C", "category": "x", "filename": "c", "defaultScale": 1}])",
         {},
         kInvalid},
        {"catalogue with a bad date", catalogText(kEntryA, "2nd of January 2024"), {}, kInvalid},
        {"null optional field",
         R"({"id": "n", "name": "N", "category": "x", "filename": "n", "defaultScale": 1, "tags": [],
             "description": null, "localPath": null})",
         {"n"},
         ""},
        {"truncated JSON", "{", {}, kInvalid},
        {"a number", "42", {}, kInvalid},
    };
    TempDir folder("quorvane-settings-import");
    for (const auto& c : cases) {
        // The rows reuse one path, each writing its text just before the import reads it.
        const auto file = folder / "import.json";
        writeText(file, c.text);
        const auto result = SettingsFeature::importLoRAFile(file);
        if (c.error.empty()) {
            // The assertion has to come before value(), and because it returns from the test, a
            // failing row also ends the rows after it.
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.errorDescription();
            std::vector<std::string> ids;
            for (const auto& entry : result.value()) ids.push_back(entry.id);
            EXPECT_EQ(ids, c.ids) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.errorDescription(), c.error) << c.name;
            // Checks the failure's type besides its text, so an error of another type with the
            // same message would not pass.
            EXPECT_TRUE(result.failure().is<ImportError>()) << c.name;
        }
    }
}

// Calls the parser directly, without a file, and looks at single fields where the table above
// compares only ids.
TEST(SettingsImportFile, FieldsComeThroughAsTheFileGivesThem) {
    const auto entries = SettingsFeature::parseLoRAJSON("[" + std::string(kEntryA) + "," + kEntryB + "]");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].localPath, "a.safetensors");
    // The scale is stored as a float, so it is compared with a tolerance of a few units in the
    // last place.
    EXPECT_FLOAT_EQ(entries[0].defaultScale, 0.8f);
    EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(entries[1].huggingFaceId, "owner/b");
    EXPECT_EQ(entries[1].triggerWord, "bee");
    // A key missing from the JSON gives an empty optional, not an empty string.
    EXPECT_FALSE(entries[1].description);
}

TEST(SettingsImportFile, UnreadableFileNamesTheReason) {
    TempDir folder("quorvane-settings-import");
    // The folder exists but nothing was written to it, so opening the file is what fails.
    const auto result = SettingsFeature::importLoRAFile(folder / "missing.json");
    ASSERT_FALSE(result.ok());
    const std::string& text = result.errorDescription();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("Failed to read file: ", 0), 0u) << text;
    EXPECT_NE(text.find("missing.json"), std::string::npos) << text;
    // This wording comes from the system's own error text, so the expectation depends on the
    // platform's phrasing.
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
}
