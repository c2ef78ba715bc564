/*
 * Checks the catalogue model on its own: turning it into JSON text and back, rejecting faulty
 * input, reading and writing dates, and the built-in and standard content. Most tests share one
 * sample, the built-in catalogue with a local entry added as its fourth, which has a fixed date so
 * that the written text can be compared exactly. Faulty inputs are listed in tables of name and
 * text, and the name is traced so that a failure points to its case. No service takes part, and a
 * file is written only for the test that has Python read the text.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models/decoding_error.h"
#include "core/models/lora_catalog.h"
#include "core/utils/iso8601.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using namespace std::chrono;

namespace {

// Whole seconds, because the written form has no fractions; with a fraction the catalogue would
// not read back equal.
const sys_seconds kDate = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};

// The three built-in entries leave several optional fields unset, while the local one at index 3
// sets nearly all of them. Together they cover both forms of an entry.
LoRACatalog sampleCatalog() {
    LoRACatalog catalog = LoRACatalog::bundled();
    catalog.lastUpdated = kDate;
    auto local = LoRAEntry::local("local-1", "Mine", "mine.safetensors", std::string(64, 'a'), "my own", "my-styles",
                                  0.8f, "trigger");
    local.weightPath = "w.safetensors";
    local.previewImage = "preview.png";
    catalog.loras.push_back(local);
    return catalog;
}

// A catalogue text with one entry given as `entry`.
std::string catalogueWithEntry(const std::string& entry) {
    // The entry is inserted as raw text, so a caller can pass several separated by commas, or
    // something that is not an object at all.
    return R"({"version": 1, "lastUpdated": "2024-01-02T03:04:05Z", "categories": [{"id": "a", "name": "A"}],
              "loras": [)" +
           entry + "]}";
}

// Has just the required members; the faulty entries below differ from it in one of them or in an
// optional one.
const char* kGoodEntry =
    R"({"id": "x", "name": "X", "category": "a", "filename": "x.safetensors", "defaultScale": 1, "tags": []})";

}  // namespace

TEST(LoRACatalogTest, WrittenCatalogueReadsBackEqual) {
    auto catalog = sampleCatalog();
    EXPECT_EQ(LoRACatalog::decode(catalog.encode()), catalog);
    EXPECT_EQ(LoRACatalog::decode(LoRACatalog::empty().encode()).loras.size(), 0u);
}

TEST(LoRACatalogTest, WrittenFormKeysDatesAndNumbers) {
    auto text = sampleCatalog().encode();
    // Keys ascending, pretty-printed one member per line.
    EXPECT_EQ(text.rfind("{\n  \"categories\": [", 0), 0u) << text;
    // Finds the first place where the quoted key is followed by a colon, which is enough to
    // compare the order of the four top-level keys.
    auto position = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
    EXPECT_LT(position("categories"), position("lastUpdated"));
    EXPECT_LT(position("lastUpdated"), position("loras"));
    EXPECT_LT(position("loras"), position("version"));
    EXPECT_NE(text.find("\"lastUpdated\": \"2024-01-02T03:04:05Z\""), std::string::npos);
    // The scale is a float. Widened to double as it stands, 0.8f would be written as
    // 0.800000011920929, so the short form has to be produced on purpose.
    EXPECT_NE(text.find("\"defaultScale\": 0.8,"), std::string::npos);
    // A whole scale keeps its decimal point, unlike the integer `version` below.
    EXPECT_NE(text.find("\"defaultScale\": 1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"version\": 1\n"), std::string::npos);
    // Optional fields without a value are left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // The first built-in entry has no trigger word, weight path, local path, hash or preview.
    auto first = nlohmann::json::parse(text)["loras"][0];
    // The parser's object type sorts its keys, so this list shows which members are present; the
    // order in the text is not tested by it.
    std::vector<std::string> keys;
    for (auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"category", "defaultScale", "description", "filename", "huggingFaceId",
                                              "id", "name", "tags"}));
}

TEST(LoRACatalogTest, OutsideJsonReaderSeesTheSameValues) {
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    quorvane::testing::TempDir dir;
    auto path = dir / "catalog.json";
    // The temporary stream is closed at the end of this statement, so the text is completely on
    // disk before Python opens it.
    std::ofstream(path) << sampleCatalog().encode();
    // Entry 3 is the local one. Python dictionaries keep the order of the file, so `list(c)` shows
    // the written key order, and comparing `sorted(e)` with `list(e)` does the same for an entry.
    auto command =
        "python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); e=c[\"loras\"][3]; "
        "print(list(c), c[\"lastUpdated\"], c[\"version\"], e[\"defaultScale\"], sorted(e) == list(e), "
        "len(e))' " +
        path.string();
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    // The local entry has 12 members: every field of an entry except `huggingFaceId`.
    EXPECT_EQ(output, "['categories', 'lastUpdated', 'loras', 'version'] 2024-01-02T03:04:05Z 1 0.8 True 12\n");
}

TEST(LoRACatalogTest, OneFaultyEntryFailsTheWholeFile) {
    // The control case: the frame and the good entry decode, so the failures below come from the
    // faulty entry.
    EXPECT_NO_THROW(LoRACatalog::decode(catalogueWithEntry(kGoodEntry)));
    const std::pair<const char*, std::string> faulty[] = {
        {"tags missing", R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": 1})"},
        {"tags null", R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": 1, "tags": null})"},
        {"tag not text",
         R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": 1, "tags": [1]})"},
        {"id null", R"({"id": null, "name": "X", "category": "a", "filename": "f", "defaultScale": 1, "tags": []})"},
        {"scale as text",
         R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": "1", "tags": []})"},
        {"description not text",
         R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": 1, "tags": [], "description": 5})"},
        {"not an object", R"("x")"},
    };
    for (const auto& [name, entry] : faulty) {
        SCOPED_TRACE(name);
        // The faulty entry follows a good one. Decoding must throw and not return a catalogue with
        // the good entry alone.
        EXPECT_THROW(LoRACatalog::decode(catalogueWithEntry(std::string(kGoodEntry) + ", " + entry)), DecodingError);
    }
}

TEST(LoRACatalogTest, FaultyCatalogueObjects) {
    // Malformed text is expected to give the same `DecodingError` as a missing or mistyped member,
    // so callers need not handle the JSON library's own exceptions.
    const std::pair<const char*, std::string> faulty[] = {
        {"malformed", "{"},
        {"not an object", "[]"},
        {"version missing", R"({"lastUpdated": "2024-01-02T03:04:05Z", "loras": [], "categories": []})"},
        {"version fraction",
         R"({"version": 1.5, "lastUpdated": "2024-01-02T03:04:05Z", "loras": [], "categories": []})"},
        {"fractional date",
         R"({"version": 1, "lastUpdated": "2024-01-02T03:04:05.5Z", "loras": [], "categories": []})"},
        {"date without zone", R"({"version": 1, "lastUpdated": "2024-01-02T03:04:05", "loras": [], "categories": []})"},
        {"categories missing", R"({"version": 1, "lastUpdated": "2024-01-02T03:04:05Z", "loras": []})"},
        {"category without name",
         R"({"version": 1, "lastUpdated": "2024-01-02T03:04:05Z", "loras": [], "categories": [{"id": "a"}]})"},
    };
    for (const auto& [name, text] : faulty) {
        SCOPED_TRACE(name);
        EXPECT_THROW(LoRACatalog::decode(text), DecodingError);
    }
}

TEST(LoRACatalogTest, NullAndUnknownKeysAreDroppedOnTheNextWrite) {
    auto catalog = LoRACatalog::decode(catalogueWithEntry(
        R"({"id": "x", "name": "X", "category": "a", "filename": "f", "defaultScale": 0.5, "tags": [],
            "description": null, "huggingFaceId": null, "colour": "red"})"));
    ASSERT_EQ(catalog.loras.size(), 1u);
    // For an optional member null means the same as absent, whereas null for the required `tags`
    // or `id` is an error.
    EXPECT_EQ(catalog.loras[0].description, std::nullopt);
    EXPECT_EQ(catalog.loras[0].huggingFaceId, std::nullopt);
    auto written = catalog.encode();
    EXPECT_EQ(written.find("description"), std::string::npos);
    EXPECT_EQ(written.find("colour"), std::string::npos);
}

TEST(LoRACatalogTest, DatesWithOffsetsAreRead) {
    EXPECT_EQ(parseISO8601("2024-01-02T03:04:05Z"), kDate);
    // 05:04:05 at two hours ahead of UTC is 03:04:05Z, the same moment as above.
    EXPECT_EQ(parseISO8601("2024-01-02T05:04:05+02:00"), kDate);
    // The text has the right shape but February has no 30th; the date is refused and not carried
    // over into March.
    EXPECT_EQ(parseISO8601("2024-02-30T03:04:05Z"), std::nullopt);
    // Fractions are cut off: 999 ms do not round up to the next second.
    EXPECT_EQ(formatISO8601(kDate + milliseconds{999}), "2024-01-02T03:04:05Z");
    // One hour before 1970 is a negative count of seconds, so formatting has to round down to the
    // right day.
    EXPECT_EQ(formatISO8601(sys_days{year{1969} / 12 / 31} + hours{23}), "1969-12-31T23:00:00Z");
}

TEST(LoRAEntryTest, LocalFactory) {
    // The last path ends in a slash. `std::filesystem` reports an empty filename for such a path,
    // so the factory needs to treat it separately.
    for (const char* localPath : {"mine.safetensors", "nested/dir/mine.safetensors", "nested/mine.safetensors/"}) {
        SCOPED_TRACE(localPath);
        auto entry =
            LoRAEntry::local("local-1", "Mine", localPath, "hash", std::nullopt, "my-styles", 1.0f, std::nullopt);
        EXPECT_EQ(entry.filename, "mine.safetensors");
        // The path is kept exactly as given, including the trailing slash; only `filename` is
        // derived from it.
        EXPECT_EQ(entry.localPath, localPath);
        EXPECT_EQ(entry.tags, std::vector<std::string>{"local"});
        EXPECT_EQ(entry.huggingFaceId, std::nullopt);
        EXPECT_TRUE(entry.isLocal());
    }
}

TEST(LoRACatalogTest, BuiltInCatalogue) {
    auto catalog = LoRACatalog::bundled();
    EXPECT_EQ(catalog.version, 1);
    ASSERT_EQ(catalog.categories.size(), 4u);
    EXPECT_EQ(catalog.categories[2], (LoRACategory{"realistic", "Realistic Enhancements"}));
    ASSERT_EQ(catalog.loras.size(), 3u);
    EXPECT_EQ(catalog.loras[1].triggerWord, "tamberlin anime style");
    EXPECT_EQ(catalog.loras[2].tags.size(), 6u);
    for (const auto& entry : catalog.loras) {
        SCOPED_TRACE(entry.id);
        EXPECT_FALSE(entry.isLocal());
        // The built-in entries have no weight path of their own, so the filename is used in its
        // place.
        EXPECT_EQ(entry.effectiveWeightPath(), entry.filename);
        EXPECT_EQ(entry.category, "artistic");
        EXPECT_EQ(entry.defaultScale, 1.0f);
    }
}

TEST(LoRACatalogTest, EmptyAndStandardCategories) {
    EXPECT_TRUE(LoRACatalog::empty().categories.empty());
    EXPECT_TRUE(LoRACatalog::empty().loras.empty());
    // The date of an empty catalogue is a constant and not the current time, so two empty
    // catalogues made at different moments still compare equal.
    EXPECT_EQ(LoRACatalog::empty().lastUpdated, LoRACatalog::empty().lastUpdated);
    const auto& categories = LoRACatalog::defaultCategories();
    ASSERT_EQ(categories.size(), 14u);
    // "my-styles" leads the standard list, the same front place it gets when it is added to a file
    // that lacks it.
    EXPECT_EQ(categories.front(), (LoRACategory{"my-styles", "My Styles"}));
    EXPECT_EQ(categories[4], (LoRACategory{"3d", "3D & Renders"}));
    EXPECT_EQ(categories.back(), (LoRACategory{"quality", "Quality Enhancers"}));
}

TEST(LoRACatalogTest, EntriesInCategoryMatchExactly) {
    auto catalog = sampleCatalog();
    EXPECT_EQ(catalog.lorasInCategory("artistic").size(), 3u);
    // Upper and lower case are told apart, so "Artistic" finds none of the three.
    EXPECT_EQ(catalog.lorasInCategory("Artistic").size(), 0u);
    EXPECT_EQ(catalog.lorasInCategory("nothing").size(), 0u);
    ASSERT_EQ(catalog.lorasInCategory("my-styles").size(), 1u);
    // Canonically equivalent texts are the same id: "é" precomposed and decomposed.
    catalog.loras[0].category = "caf\xC3\xA9";
    // The two spellings differ in their bytes, 5 against 6, so a plain string comparison would
    // find nothing; the texts have to be normalised before they are compared.
    EXPECT_EQ(catalog.lorasInCategory("cafe\xCC\x81").size(), 1u);
}
