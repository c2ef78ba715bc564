/*
 * Drives the catalogue service against real files in temporary folders and checks what it keeps in
 * memory as well as what it leaves on disk. A typical test writes a starting file, calls the
 * service, then compares the returned catalogue with the file as read by jq or by the project's
 * own decoder, so a mistake shared by encoder and decoder can still show. Log messages are
 * captured where they are part of the expected behaviour. Later tests make saving fail, put broken
 * or half-written files in the way, and kill a process in the middle of its saves.
 */
#include <array>
#include <random>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/services/lora_catalog_service.h"
#include "core/services/lora_catalog_error.h"
#include "core/utils/iso8601.h"
#include "kit/log/logger.h"
#include "tests/support/killed_child.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using quorvane::testing::readText;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
namespace fs = std::filesystem;

namespace {

// Runs jq, an outside JSON reader, on a file and returns its compact output.
std::string jq(const std::string& filter, const fs::path& file) {
    // Error output is joined to the result, so a jq failure shows up in the failed comparison. The
    // filter stands between single quotes in the shell and so must not contain one.
    auto command = "jq -c '" + filter + "' '" + file.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), count);
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The name and filename are built from `e.id`, because the parameter has been moved from by then.
LoRAEntry entry(std::string id, std::string category, std::optional<std::string> hash = std::nullopt) {
    LoRAEntry e;
    e.id = std::move(id);
    e.name = "Name of " + e.id;
    e.category = std::move(category);
    e.filename = e.id + ".safetensors";
    e.fileHash = std::move(hash);
    return e;
}

// A catalogue that still uses the "local" category, for entry "a" but not for "b". Its old date
// lets a test see whether a rewrite changes `lastUpdated`.
const char* kOldCatalog = R"({
  "version": 1, "lastUpdated": "2023-05-06T07:08:09Z",
  "categories": [{"id": "anime", "name": "Anime"}, {"id": "local", "name": "Local"}],
  "loras": [
    {"id": "a", "name": "A", "category": "local", "filename": "a.safetensors", "defaultScale": 1, "tags": [],
     "localPath": "a.safetensors", "fileHash": "abcdef"},
    {"id": "b", "name": "B", "category": "anime", "filename": "b.safetensors", "defaultScale": 0.5, "tags": ["x"]}
  ]})";

// The folder must be declared first: the initialisers of `file` and `service` use it, and it is
// removed after the service is gone.
struct Catalogue {
    TempDir folder{"quorvane-catalog"};
    fs::path file = folder / "lora-catalog.json";
    LoRACatalogService service{folder.path(), kit::log::Logger("quorvane.lora-catalog")};
};

}  // namespace

TEST(LoRACatalogServiceTest, NoFileGivesTheEmptyCatalogueAndWritesNothing) {
    Catalogue catalogue;
    auto catalog = catalogue.service.getCatalog();
    EXPECT_EQ(catalog.version, 1);
    EXPECT_TRUE(catalog.loras.empty());
    EXPECT_TRUE(catalog.categories.empty());
    EXPECT_FALSE(fs::exists(catalogue.file));
    // A lookup also has to load the catalogue, and it must not create the file either.
    EXPECT_FALSE(catalogue.service.findLoRAByHash("abc"));
    EXPECT_FALSE(fs::exists(catalogue.file));
}

TEST(LoRACatalogServiceTest, FirstAddWritesTheStandardCategoriesAndTheEntry) {
    Catalogue catalogue;
    catalogue.service.addLoRA(entry("one", "watercolor-ink"));
    auto catalog = catalogue.service.addLoRA(entry("two", "anime"));

    EXPECT_EQ(jq(".version", catalogue.file), "1");
    // 14 standard categories plus "watercolor-ink", which is not among them. The second entry's
    // "anime" adds none.
    EXPECT_EQ(jq("[.categories[].id] | length", catalogue.file), "15");
    // The unknown category goes in front, with a name made from its id by capitalising each word,
    // also after the hyphen.
    EXPECT_EQ(jq(".categories[0:2]", catalogue.file),
              R"([{"id":"watercolor-ink","name":"Watercolor-Ink"},{"id":"my-styles","name":"My Styles"}])");
    EXPECT_EQ(jq("[.loras[].id]", catalogue.file), R"(["one","two"])");
    // jq's `keys` sorts, so this checks which members exist and not their order. Optional fields
    // that were not set are left out of the file.
    EXPECT_EQ(jq(".loras[0] | keys", catalogue.file), R"(["category","defaultScale","filename","id","name","tags"])");
    // The raw string passes both backslashes on to jq, whose own string syntax turns each pair
    // into the single one the pattern needs.
    EXPECT_EQ(jq(R"(.lastUpdated | test("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))", catalogue.file), "true");
    // What the service returns is what a fresh read of the file gives.
    EXPECT_EQ(LoRACatalog::decode(readText(catalogue.file)), catalog);
}

TEST(LoRACatalogServiceTest, AddCategoriesAndUpdatesInPlace) {
    Catalogue catalogue;
    writeText(
        catalogue.file,
        LoRACatalog{1, {}, {entry("a", "anime"), entry("b", "anime")}, {{"my-styles", "My Styles"}, {"anime", "Anime"}}}
            .encode());
    // An entry whose category is missing from a catalogue with categories: only that one is added.
    auto catalog = catalogue.service.addLoRA(entry("c", "pixel art"));
    // Two categories plus the missing one. The full standard list is not filled in, because this
    // catalogue already had categories.
    ASSERT_EQ(catalog.categories.size(), 3u);
    EXPECT_EQ(catalog.categories[0], (LoRACategory{"pixel art", "Pixel Art"}));

    // Created after the first add, so that only messages from the update onwards are looked at.
    kit::log::LogCapture capture;
    auto changed = entry("a", "anime");
    changed.name = "Renamed";
    catalog = catalogue.service.addLoRA(changed);
    EXPECT_TRUE(capture.contains("LoRA with ID 'a' already exists, updating instead"));
    // The entry keeps its place at index 0 and the count stays at three, so adding a known id
    // neither appends nor reorders.
    ASSERT_EQ(catalog.loras.size(), 3u);
    EXPECT_EQ(catalog.loras[0].name, "Renamed");
    EXPECT_EQ(LoRACatalog::decode(readText(catalogue.file)).loras[0].name, "Renamed");

    catalog = catalogue.service.removeLoRA("b");
    EXPECT_EQ(catalog.loras.size(), 2u);
    // Removing an entry leaves the categories as they were.
    EXPECT_EQ(catalog.categories.size(), 3u);
}

// A list (an import) follows the single add's rules entry by entry, in order.
TEST(LoRACatalogServiceTest, AddingAListAppendsNewIdsAndUpdatesKnownOnes) {
    Catalogue catalogue;
    writeText(catalogue.file,
              LoRACatalog{1, {}, {entry("a", "anime"), entry("b", "anime")}, {{"anime", "Anime"}}}.encode());
    auto renamed = entry("a", "anime");
    renamed.name = "Renamed";
    auto again = entry("c", "pixel art");
    again.name = "Listed twice";
    // Traced in order: "c" is appended, "a" is updated in place, "d" is appended, and the second
    // "c" updates the one just added. The result is four entries instead of six.
    const auto catalog =
        catalogue.service.addLoRAs({entry("c", "pixel art"), renamed, entry("d", "pixel art"), again});
    std::vector<std::string> ids;
    for (const auto& e : catalog.loras) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(catalog.loras[0].name, "Renamed");
    EXPECT_EQ(catalog.loras[2].name, "Listed twice");
    // "my-styles" was missing from the file and is put in front when it is loaded; "pixel art"
    // then goes in front of that. It appears once although three entries in the list name it.
    EXPECT_EQ(catalog.categories,
              (std::vector<LoRACategory>{{"pixel art", "Pixel Art"}, {"my-styles", "My Styles"}, {"anime", "Anime"}}));
    EXPECT_EQ(LoRACatalog::decode(readText(catalogue.file)), catalog);
}

TEST(LoRACatalogServiceTest, UnknownIdsChangeNothing) {
    Catalogue catalogue;
    catalogue.service.addLoRA(entry("a", "anime", "abcdef"));
    auto before = readText(catalogue.file);
    kit::log::LogCapture capture;
    catalogue.service.removeLoRA("missing");
    catalogue.service.updateLoRA(entry("missing", "anime"));
    // The whole text is compared, so a change to any entry, category or layout would be noticed.
    EXPECT_EQ(readText(catalogue.file), before);
    EXPECT_TRUE(capture.contains("LoRA with ID 'missing' not found for removal"));
    EXPECT_TRUE(capture.contains("LoRA with ID 'missing' not found for update"));
    EXPECT_EQ(catalogue.service.findLoRAByHash("abcdef")->id, "a");
    // The hash is matched exactly, including upper and lower case.
    EXPECT_FALSE(catalogue.service.findLoRAByHash("ABCDEF"));
}

TEST(LoRACatalogServiceTest, OldLocalCategoryIsMigratedOnceAndWritten) {
    Catalogue catalogue;
    writeText(catalogue.file, kOldCatalog);
    // Reading alone triggers the migration and writes its result; nothing is added or updated
    // here.
    auto catalog = catalogue.service.getCatalog();
    // The category is renamed where it stands, at index 1, and not moved to the front.
    EXPECT_EQ(catalog.categories[1], (LoRACategory{"my-styles", "My Styles"}));
    EXPECT_EQ(catalog.loras[0].category, "my-styles");

    EXPECT_EQ(jq("[.categories[].id]", catalogue.file), R"(["anime","my-styles"])");
    EXPECT_EQ(jq(".categories[1].name", catalogue.file), R"("My Styles")");
    EXPECT_EQ(jq("[.loras[].category]", catalogue.file), R"(["my-styles","anime"])");
    // The migration keeps the date from the file, so the rewrite does not look like a newer edit.
    EXPECT_EQ(jq(".lastUpdated", catalogue.file), R"("2023-05-06T07:08:09Z")");

    // A readable file without "my-styles" gets it in front.
    writeText(catalogue.file, R"({"version": 1, "lastUpdated": "2023-05-06T07:08:09Z",
                                  "categories": [{"id": "anime", "name": "Anime"}], "loras": []})");
    // The service still holds the catalogue it read above, so the new text has to be loaded
    // explicitly.
    catalogue.service.reloadFromDisk();
    EXPECT_EQ(jq("[.categories[].id]", catalogue.file), R"(["my-styles","anime"])");
}

TEST(LoRACatalogServiceTest, InitializeWritesTheBuiltInCatalogueOnlyWithoutAFile) {
    Catalogue catalogue;
    catalogue.service.initializeIfNeeded();
    EXPECT_EQ(jq("[.loras[].id]", catalogue.file),
              R"(["children-drawing","tamberlin-anime-style","classic-painting"])");
    EXPECT_EQ(jq(".categories | length", catalogue.file), "4");

    // An unreadable file still counts as a file. Writing the built-in catalogue over it would
    // destroy what the user could still repair.
    Catalogue broken;
    writeText(broken.file, "{ not json");
    broken.service.initializeIfNeeded();
    EXPECT_EQ(readText(broken.file), "{ not json");
}

TEST(LoRACatalogServiceTest, UnreadableCatalogueIsKeptAsideBeforeItIsReplaced) {
    Catalogue catalogue;
    // The 10 characters of the first `"tags": []` are replaced, which leaves surplus commas after
    // entry "a" and makes the whole text malformed.
    const std::string handEdited =
        std::string(kOldCatalog).replace(std::string(kOldCatalog).find("\"tags\": []"), 10, "\"tags\": [],,");
    writeText(catalogue.file, handEdited);
    kit::log::LogCapture capture;
    // Nothing has been read yet, so there is no problem to tell. The file is first looked at by
    // `getCatalog` below.
    EXPECT_EQ(catalogue.service.catalogProblem(), std::nullopt);
    EXPECT_TRUE(catalogue.service.getCatalog().loras.empty());
    EXPECT_TRUE(capture.contains("Failed to load catalog from disk: "));
    EXPECT_EQ(readText(catalogue.file), handEdited);  // reading leaves it alone
    // The user is told why no style is listed, and where to look.
    const auto unreadable = catalogue.service.catalogProblem();
    ASSERT_TRUE(unreadable);
    EXPECT_TRUE(unreadable->starts_with("The styles file \"" + catalogue.file.string() + "\" could not be read ("))
        << *unreadable;
    EXPECT_NE(unreadable->find("(malformed JSON: parse error at line "), std::string::npos) << *unreadable;

    catalogue.service.addLoRA(entry("new", "anime"));
    // The second add finds a readable file, the one just written, so it must not put another copy
    // aside.
    catalogue.service.addLoRA(entry("newer", "anime"));
    const auto aside = catalogue.folder / "lora-catalog.unreadable.json";
    EXPECT_EQ(readText(aside), handEdited);
    EXPECT_FALSE(fs::exists(catalogue.folder / "lora-catalog.unreadable-1.json"));
    // The new file starts from an empty catalogue; nothing is rescued from the broken one.
    EXPECT_EQ(jq("[.loras[].id]", catalogue.file), R"(["new","newer"])");
    // Once the file has been set aside the message changes: it no longer says where the error is
    // but where the old text can be found.
    EXPECT_EQ(catalogue.service.catalogProblem(), "The styles file could not be read, so it was kept as \"" +
                                                      aside.string() + "\" and a new one was started.");

    catalogue.service.reloadFromDisk();  // a file that reads well has nothing to tell
    EXPECT_EQ(catalogue.service.catalogProblem(), std::nullopt);
}

TEST(LoRACatalogServiceTest, AChangeThatCannotBeWrittenIsRefusedAndNotHeld) {
    TempDir root("quorvane-catalog");
    writeText(root / "not-a-folder", "");  // the catalogue's folder can't be created
    LoRACatalogService service(root / "not-a-folder", kit::log::Logger("quorvane.lora-catalog"));
    kit::log::LogCapture capture;
    // True means the change threw the expected error. Without an exception it returns false, and
    // an exception of another type leaves the lambda and fails the test.
    const auto refused = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const LoRACatalogError& error) {
            EXPECT_EQ(error.kind(), LoRACatalogError::Kind::saveFailed);
            EXPECT_EQ(std::string(error.what()).rfind("Failed to save catalog: ", 0), 0u) << error.what();
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { service.addLoRA(entry("a", "anime")); }));
    // The entry must be gone from memory too, or the user would see a style that is lost at the
    // next start.
    EXPECT_TRUE(service.getCatalog().loras.empty());  // not shown as saved
    auto errors = capture.messages("quorvane.lora-catalog", kit::log::Level::error);
    // One failed save gives exactly one error message, which names the change that was lost.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to save catalog after adding LoRA 'a': ", 0), 0u);
    EXPECT_TRUE(refused([&] { service.addLoRAs({entry("a", "anime"), entry("b", "anime")}); }));
    EXPECT_TRUE(service.getCatalog().loras.empty());  // none of a list is kept

    // The built-in catalogue is held in memory when it cannot be written: nothing
    // of the user's is at stake, and the picker still lists it. A change to it is refused.
    service.initializeIfNeeded();
    // Copied, because the comparison at the end needs the state from before the two refused
    // changes.
    const LoRACatalog builtIn = *service.getCachedCatalog();
    EXPECT_TRUE(refused([&] { service.updateLoRA(builtIn.loras.front()); }));
    EXPECT_TRUE(refused([&] { service.removeLoRA(builtIn.loras.front().id); }));
    EXPECT_EQ(service.getCatalog(), builtIn);
}

TEST(LoRACatalogServiceTest, TheBuiltInCatalogueIsHeldWhenItCannotBeWritten) {
    TempDir root("quorvane-catalog");
    writeText(root / "not-a-folder", "");
    LoRACatalogService service(root / "not-a-folder", kit::log::Logger("quorvane.lora-catalog"));
    kit::log::LogCapture capture;
    service.initializeIfNeeded();
    EXPECT_TRUE(capture.contains("Failed to save initial catalog: "));
    // All three built-in entries are available although no file exists.
    EXPECT_EQ(service.getCachedCatalog()->loras.size(), 3u);
}

TEST(LoRACatalogServiceTest, EntriesOfAHandEditedFileSharingAnIdEachGetOneOfTheirOwn) {
    Catalogue catalogue;
    LoRACatalog edited = LoRACatalog::empty();
    for (const char* name : {"First", "Second", "Third"}) {
        LoRAEntry e = entry("dup", "anime");
        e.name = name;
        edited.loras.push_back(e);
    }
    edited.loras.push_back(entry("dup-2", "anime"));  // the first free suffix is taken already
    writeText(catalogue.file, edited.encode());
    kit::log::LogCapture capture;

    std::vector<std::string> ids;
    for (const auto& e : catalogue.service.getCatalog().loras) ids.push_back(e.id);
    // "First" keeps the id. "Second" would become "dup-2", but an entry further down already has
    // that, so it gets "dup-3" and "Third" gets "dup-4". The ids of the whole file must therefore
    // be known before a suffix is chosen.
    EXPECT_EQ(ids, (std::vector<std::string>{"dup", "dup-3", "dup-4", "dup-2"}));
    EXPECT_TRUE(capture.contains("Catalog lists the id 'dup' more than once; its entry 'Second' is now 'dup-3'"));

    // An edit and a removal now reach only the entry meant.
    LoRAEntry second = catalogue.service.getCatalog().loras[1];
    second.name = "Second, edited";
    catalogue.service.updateLoRA(second);
    catalogue.service.removeLoRA("dup-4");
    // "Third" was removed by its new id, and the edit reached "Second" alone. With shared ids
    // either call could have hit "First" instead.
    EXPECT_EQ(jq("[.loras[].name]", catalogue.file), R"(["First","Second, edited","Name of dup-2"])");
}

TEST(LoRACatalogServiceTest, StopWithoutWatchOnlyLogs) {
    Catalogue catalogue;
    kit::log::LogCapture capture;
    catalogue.service.stopWatching();
    // Compares the complete list, so any further message would fail the test as well.
    EXPECT_EQ(capture.messages("quorvane.lora-catalog"), std::vector<std::string>{"Stopped watching catalog file"});
}

TEST(LoRACatalogServiceTest, SavesReplaceTheFileWholeAndKeepItsPermissions) {
    Catalogue catalogue;
    catalogue.service.addLoRA(entry("a", "anime"));
    // Sets permissions that the next save has to carry over to the file it puts in place of this
    // one.
    fs::permissions(catalogue.file, fs::perms::owner_read | fs::perms::owner_write);
    // The leftover of a save cut short does not stand in the way.
    writeText(catalogue.folder / ".lora-catalog.json.saving", "{ half");
    catalogue.service.addLoRA(entry("b", "anime"));

    EXPECT_EQ(jq("[.loras[].id]", catalogue.file), R"(["a","b"])");
    // The mask limits the comparison to the read, write and execute bits.
    EXPECT_EQ(fs::status(catalogue.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(catalogue.folder.path())) names.push_back(item.path().filename());
    // The folder holds the catalogue and nothing else, so the leftover has been used up or removed
    // and the save left no hidden file of its own.
    EXPECT_EQ(names, std::vector<std::string>{"lora-catalog.json"});
}

// A save cut short by a crash leaves its hidden file; the next start removes it and
// nothing else.
TEST(LoRACatalogServiceTest, StartingRemovesTheLeftoverOfASaveCutShort) {
    TempDir folder("quorvane-catalog");
    writeText(folder / "lora-catalog.json", kOldCatalog);
    writeText(folder / ".lora-catalog.json.saving", "{\"version\": 1, \"loras\": [{\"id\"");
    // Same naming pattern but for another file, to show that the clean-up goes by the catalogue's
    // exact name and not by the ending.
    writeText(folder / ".other.json.saving", "not ours");

    kit::log::LogCapture capture;
    // Constructing the service is enough to remove the leftover; no method is called.
    LoRACatalogService service(folder.path(), kit::log::Logger("quorvane.lora-catalog"));
    EXPECT_FALSE(fs::exists(folder / ".lora-catalog.json.saving"));
    // The text is unchanged although it still has the "local" category, so the constructor does
    // not read and migrate the catalogue.
    EXPECT_EQ(readText(folder / "lora-catalog.json"), kOldCatalog);
    EXPECT_EQ(readText(folder / ".other.json.saving"), "not ours");
    EXPECT_TRUE(capture.contains("Removed an unfinished catalog save: .lora-catalog.json.saving"));

    // Without a leftover (or a folder) the start says nothing and makes nothing.
    kit::log::LogCapture quiet;
    LoRACatalogService elsewhere(folder / "none", kit::log::Logger("quorvane.lora-catalog"));
    EXPECT_FALSE(fs::exists(folder / "none"));
    EXPECT_TRUE(quiet.messages("quorvane.lora-catalog").empty());
}

TEST(LoRACatalogServiceTest, AKillDuringSavesLeavesEveryAcknowledgedEntry) {
    // No service here: the test process must have no thread of its own when it forks.
    TempDir folder("quorvane-catalog");
    auto file = folder / "lora-catalog.json";
    // A large catalogue: each save takes long enough for kills to land inside it.
    LoRACatalog seed{1, {}, {}, LoRACatalog::defaultCategories()};
    for (int i = 0; i < 1500; ++i) seed.loras.push_back(entry("seed-" + std::to_string(i), "anime", "hash"));
    writeText(file, seed.encode());

    std::vector<std::string> acknowledged;
    // A fixed seed gives the same sequence of kill delays in every run.
    std::mt19937 random(25);
    for (int round = 0; round < quorvane::testing::kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Gives each round its own ids, so an entry found later can only come from the round that
        // added it and not from an update.
        auto prefix = "r" + std::to_string(round) + "-";
        int steps = quorvane::testing::runAndKill(
            [&](const std::function<void()>& acknowledge) {
                // Built inside the callback, so that the service belongs to the process being
                // killed and not to the test's.
                LoRACatalogService service(folder.path(), kit::log::Logger("quorvane.lora-catalog"));
                // Has no end of its own; the loop runs until the kill or an exception.
                for (int i = 0;; ++i) {
                    service.addLoRA(entry(prefix + std::to_string(i), "anime"));
                    // Comes after `addLoRA` has returned, so an entry counts as acknowledged only
                    // once its save is finished.
                    acknowledge();
                }
            },
            static_cast<int>(random() % 3), std::chrono::microseconds(random() % 20000));
        ASSERT_GE(steps, 0);
        // The loop above numbers its entries from 0, so 3 steps stand for the entries 0, 1 and 2
        // of this round.
        for (int i = 0; i < steps; ++i) acknowledged.push_back(prefix + std::to_string(i));

        LoRACatalog loaded;
        // Read directly, before another service starts in this folder and could tidy it. A file
        // written only in part would fail to decode here.
        ASSERT_NO_THROW(loaded = LoRACatalog::decode(readText(file)));
        std::set<std::string> ids;
        for (const auto& item : loaded.loras) ids.insert(item.id);
        // The last of the 1500 seed entries stands for the whole list: a file cut short would lack
        // it.
        EXPECT_EQ(ids.count("seed-1499"), 1u);
        // Checks the entries of all rounds so far. Ids beyond the acknowledged ones are allowed,
        // since the kill may fall between a finished save and its acknowledgement.
        for (const auto& id : acknowledged) ASSERT_EQ(ids.count(id), 1u) << id;
    }
}
