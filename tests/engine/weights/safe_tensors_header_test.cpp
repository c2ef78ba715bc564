// Headers shaped to make a parser slow or deep: each is read or refused with a
// typed error in time linear in its length. The time bound is loose (a debug or
// sanitizer build on a loaded machine) yet far below the minutes a parse that
// rescans its objects takes on these sizes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <variant>

#include "engine/weights/safe_tensors_reader.h"
#include "tests/support/temp_dir.h"

using namespace zimage;
using quorvane::testing::TempDir;
using Case = SafeTensorsReaderError::Case;

namespace {

constexpr auto kTimeBound = std::chrono::seconds(20);

/// `count` members "<prefix>N": value, comma-separated, without the braces.
std::string members(int count, const std::string& prefix, const std::string& value) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += '"' + prefix + std::to_string(i) + "\":" + value;
    }
    return text;
}

void writeFile(const std::filesystem::path& path, const std::string& header, uint64_t declaredLength) {
    std::string prefix(8, '\0');
    for (int i = 0; i < 8; ++i) prefix[i] = char((declaredLength >> (8 * i)) & 0xff);
    std::ofstream out(path, std::ios::binary);
    out << prefix << header;
}

struct Read {
    size_t tensors;
};
struct Refused {
    std::optional<Case> kind;  // none: a JSONDecodingError
};

struct Shape {
    const char* name;
    std::function<std::string()> header;
    std::variant<Read, Refused> expected;
};

const std::string emptyTensor = R"({"dtype":"U8","shape":[0],"data_offsets":[0,0]})";

const Shape shapes[] = {
    {"many_empty_entries", [] { return "{" + members(200'000, "k", "{}") + "}"; },
     Refused{Case::tensorMetadataMissing}},
    {"many_tensors", [] { return "{" + members(100'000, "t", emptyTensor) + "}"; }, Read{100'000}},
    {"many_nested_metadata_members",
     [] { return R"({"__metadata__":{)" + members(200'000, "m", "{}") + "}," + members(10, "t", emptyTensor) + "}"; },
     Read{10}},
    {"deep_nesting", [] { return std::string(200'000, '[') + std::string(200'000, ']'); }, Refused{}},
    {"deep_nesting_inside_an_object", [] { return R"({"t":)" + std::string(257, '[') + std::string(257, ']') + "}"; },
     Refused{}},
    // Brackets and escaped quotes inside texts are no nesting.
    {"brackets_inside_texts",
     [] {
         return R"({"__metadata__":{"a":")" + std::string(100'000, '[') + R"(\"[[\\","b\\":"{{{"},)" +
                members(1, "t", emptyTensor) + "}";
     },
     Read{1}},
    {"more_entries_than_any_model", [] { return "{" + members(1'000'001, "k", "0") + "}"; },
     Refused{Case::malformedHeader}},
};

TEST(SafeTensorsHeader, EveryShapeIsReadOrRefusedInLinearTime) {
    TempDir dir;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto path = dir / (std::string(shape.name) + ".safetensors");
        auto header = shape.header();
        writeFile(path, header, header.size());

        auto start = std::chrono::steady_clock::now();
        std::optional<SafeTensorsReader> reader;
        std::optional<Case> refusedWith;
        bool jsonError = false;
        try {
            reader.emplace(path);
        } catch (const SafeTensorsReaderError& e) {
            refusedWith = e.kind;
        } catch (const JSONDecodingError&) {
            jsonError = true;
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, kTimeBound);

        if (const auto* read = std::get_if<Read>(&shape.expected)) {
            ASSERT_TRUE(reader) << (refusedWith ? caseName(*refusedWith) : "invalid JSON");
            EXPECT_EQ(reader->tensorNames().size(), read->tensors);
        } else {
            const auto& refused = std::get<Refused>(shape.expected);
            EXPECT_FALSE(reader);
            if (refused.kind) {
                ASSERT_TRUE(refusedWith);
                EXPECT_STREQ(caseName(*refusedWith), caseName(*refused.kind));
            } else {
                EXPECT_TRUE(jsonError);
            }
        }
    }
}

// A header longer than any real model's is refused before a byte of it is parsed
// (the file is sparse: its 100 MB are holes).
TEST(SafeTensorsHeader, AHeaderPastTheBoundIsRefusedUnread) {
    TempDir dir;
    auto path = dir / "huge.safetensors";
    const uint64_t length = 100'000'001;
    writeFile(path, "{", length);
    std::filesystem::resize_file(path, 8 + length);
    try {
        SafeTensorsReader reader(path);
        FAIL() << "accepted";
    } catch (const SafeTensorsReaderError& e) {
        EXPECT_STREQ(caseName(e.kind), caseName(Case::invalidHeaderLength));
        EXPECT_EQ(e.value, path.string());
    }
}

}  // namespace
