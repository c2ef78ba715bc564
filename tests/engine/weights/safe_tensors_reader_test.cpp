/*
 * Checks the safetensors reader on well-formed, unusual and corrupt files. Tests of odd input
 * build files byte by byte through rawFile: eight bytes of header length, the JSON header, then
 * data whose bytes count upwards, so that a byte's value shows its offset. Other files come from
 * the golden sample or from writeSafeTensors. Contents are compared as hexadecimal text across the
 * raw, the eager and the lazy way of reading, while refusals are compared by error type, case and
 * payload.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/weights/safe_tensors_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

using namespace zimage;
using quorvane::testing::TempDir;
using Case = SafeTensorsReaderError::Case;

namespace {

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening truncates the file, so a shorter text written over a longer one leaves no old tail; the
// mutation test reuses one path and depends on that.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The header length as a safetensors file stores it, eight bytes with the lowest first: 300
// becomes 2c 01 followed by six zero bytes.
std::string lengthPrefix(uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = char((n >> (8 * i)) & 0xff);
    return bytes;
}

/// A safetensors file with the given header text and `dataBytes` bytes of data
/// (0, 1, 2, … modulo 256); `declaredLength` replaces the true header length.
std::filesystem::path rawFile(const TempDir& dir, const std::string& header, size_t dataBytes = 0,
                              std::optional<uint64_t> declaredLength = std::nullopt) {
    std::string data(dataBytes, '\0');
    // Each byte holds its own offset modulo 256, so the bytes a tensor returns show where it was
    // read from.
    for (size_t i = 0; i < dataBytes; ++i) data[i] = char(i & 0xff);
    // The name is fixed, so a second call with the same folder replaces the file of the first.
    auto path = dir / "file.safetensors";
    // Only the prefix uses the declared length; header and data are written in full, so prefix and
    // content can disagree.
    writeBytes(path, lengthPrefix(declaredLength.value_or(header.size())) + header + data);
    return path;
}

// Writes two lower-case digits per byte, the high half first: 30 becomes 1e.
std::string hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The elements of an array need not lie in a row in its buffer, and the buffer is filled only by
// evaluation. Both steps must come before data() is read. The parameter is a copy, so the caller's
// array object is not reassigned.
std::string arrayBytes(mx::array a) {
    a = mx::contiguous(a);
    mx::eval(a);
    return hex({a.data<uint8_t>(), a.nbytes()});
}

TEST(SafeTensorsReader, ReadsAFileOfAnIndependentWriterExactly) {
    const auto folder = std::filesystem::path(QUORVANE_TEST_DATA) / "safetensors";
    auto path = folder / "golden.safetensors";
    auto golden = nlohmann::json::parse(readBytes(folder / "golden.json"));
    SafeTensorsReader reader(path);

    EXPECT_EQ(reader.fileMetadata(), (std::map<std::string, std::string>{{"format", "np"}, {"note", "golden"}}));
    // Together with the loop over the expected names, equal counts rule out extra tensors in the
    // reader.
    EXPECT_EQ(reader.tensorNames().size(), golden["tensors"].size());
    for (const auto& [name, expected] : golden["tensors"].items()) {
        SCOPED_TRACE(name);
        auto meta = reader.metadata(name);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->dtype, *safeTensorsDType(expected["dtype"]));
        EXPECT_EQ(meta->shape, expected["shape"].get<std::vector<int64_t>>());
        EXPECT_EQ(meta->dataOffset, expected["data_offset"].get<int64_t>());
        EXPECT_EQ(meta->byteCount, expected["byte_count"].get<int64_t>());
        EXPECT_EQ(hex(reader.tensorData(name).bytes()), expected["hex"].get<std::string>());

        // The eager and the lazy array must agree with the same expectations; arrayBytes evaluates
        // the lazy one.
        for (const auto& tensor : {reader.tensor(name), reader.lazyTensor(name)}) {
            EXPECT_EQ(tensor.dtype(), meta->dtype);
            EXPECT_EQ(std::vector<int64_t>(tensor.shape().begin(), tensor.shape().end()), meta->shape);
            EXPECT_EQ(arrayBytes(tensor), expected["hex"].get<std::string>());
        }
    }
    // A scalar has an empty shape, whose product is 1, while a dimension of 0 gives a tensor
    // without elements.
    EXPECT_EQ(reader.metadata("scalar")->elementCount(), 1);
    EXPECT_EQ(reader.tensor("empty").shape(), mx::Shape{0});
}

TEST(SafeTensorsReader, ReadsBFloat16TensorsWrittenByTheTensorLibrary) {
    TempDir dir;
    auto tensors = quorvane::testing::randomTensors({{"a.weight", {4, 3}}, {"b", {2}}}, 7);
    quorvane::testing::writeSafeTensors(dir / "w.safetensors", tensors);
    SafeTensorsReader reader(dir / "w.safetensors");
    for (const auto& [name, expected] : tensors) {
        auto loaded = reader.tensor(name);
        // Checked apart from the values, since array_equal could hold across two types.
        EXPECT_EQ(loaded.dtype(), mx::bfloat16);
        EXPECT_TRUE(mx::array_equal(loaded, expected).item<bool>()) << name;
    }
}

// One bad file and the error it must cause. `header` and `dataBytes` go to rawFile;
// `declaredLength` is set only where the length prefix itself is wrong.
struct Malformed {
    const char* name;
    std::string header;
    size_t dataBytes;
    Case expected;
    std::string value;  // the error's payload; "" for the file path
    std::optional<uint64_t> declaredLength = std::nullopt;
};

class SafeTensorsReaderRejects : public ::testing::TestWithParam<Malformed> {};

TEST_P(SafeTensorsReaderRejects, WithTheMatchingError) {
    TempDir dir;
    const auto& c = GetParam();
    auto path = rawFile(dir, c.header, c.dataBytes, c.declaredLength);
    try {
        SafeTensorsReader reader(path);
        FAIL() << "accepted";
    } catch (const SafeTensorsReaderError& e) {
        // Compares the names of the cases instead of the enum values, so a failure prints readable
        // text.
        EXPECT_EQ(caseName(e.kind), std::string(caseName(c.expected)));
        // The payload is the tensor's name for a bad entry, the type's text for an unsupported
        // type, and the path where `value` is empty.
        EXPECT_EQ(e.value, c.value.empty() ? path.string() : c.value);
        // Every failure names the file; data past its end reads as a file cut short.
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        if (std::string(c.name) == "end_one_past_the_file")
            EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    }
}

// The start of an entry for a 2 by 2 tensor of 16 bytes. It ends in a comma and a space so that
// data_offsets can follow; the offsets_missing case cuts those two characters off again to keep
// the JSON valid.
const std::string f32 = R"("dtype": "F32", "shape": [2, 2], )";

// Several cases are built to slip past careless arithmetic. UINT64_MAX - 3 plus the 8 bytes of the
// prefix wraps round to 4, which would fit the 10-byte file. Dimensions -2 and -2 multiply to 4,
// giving the right 16 bytes. 4611686018427387904 is 2 to the power 62, so times 4 it wraps to 0 in
// 64 bits. The range 1 to 17 has the right length but ends one byte past the 16 present. The
// unsupported type also lacks a shape, which fixes the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeTensorsReaderRejects,
    ::testing::Values(
        Malformed{"length_one_past_the_end", "{}", 0, Case::invalidHeaderLength, "", 3},
        Malformed{"length_too_large_to_add", "{}", 0, Case::invalidHeaderLength, "", UINT64_MAX - 3},
        Malformed{"header_is_an_array", "[1, 2]", 0, Case::malformedHeader, ""},
        Malformed{"entry_is_not_an_object", R"({"t": 5})", 0, Case::tensorMetadataMissing, "t"},
        Malformed{"entry_without_dtype", R"({"t": {"shape": [1], "data_offsets": [0, 4]}})", 4,
                  Case::tensorMetadataMissing, "t"},
        Malformed{"dtype_not_text", R"({"t": {"dtype": 4}})", 0, Case::tensorMetadataMissing, "t"},
        Malformed{"unsupported_dtype_before_missing_shape", R"({"t": {"dtype": "F8_E4M3"}})", 0, Case::unsupportedDType,
                  "F8_E4M3"},
        Malformed{"shape_missing", R"({"t": {"dtype": "F32", "data_offsets": [0, 4]}})", 4, Case::tensorMetadataMissing,
                  "t"},
        Malformed{"shape_not_an_array", R"({"t": {"dtype": "F32", "shape": 4, "data_offsets": [0, 4]}})", 4,
                  Case::tensorMetadataMissing, "t"},
        Malformed{"dimension_in_words", R"({"t": {"dtype": "F32", "shape": ["two"], "data_offsets": [0, 8]}})", 8,
                  Case::invalidShape, "t"},
        Malformed{"dimension_a_fraction", R"({"t": {"dtype": "F32", "shape": [2.5], "data_offsets": [0, 8]}})", 8,
                  Case::invalidShape, "t"},
        Malformed{"offsets_missing", "{\"t\": {" + f32.substr(0, f32.size() - 2) + "}}", 16,
                  Case::tensorMetadataMissing, "t"},
        Malformed{"three_offsets", "{\"t\": {" + f32 + R"("data_offsets": [0, 8, 16]}})", 16,
                  Case::tensorMetadataMissing, "t"},
        Malformed{"offsets_reversed", "{\"t\": {" + f32 + R"("data_offsets": [8, 4]}})", 16, Case::invalidOffsets, "t"},
        Malformed{"offset_not_integer", "{\"t\": {" + f32 + R"("data_offsets": ["x", 16]}})", 16, Case::invalidOffsets,
                  "t"},
        Malformed{"offset_beyond_64_bits", "{\"t\": {" + f32 + R"("data_offsets": [0, "99999999999999999999"]}})", 16,
                  Case::invalidOffsets, "t"},
        Malformed{"negative_begin", R"({"t": {"dtype": "U8", "shape": [4], "data_offsets": [-4, 0]}})", 16,
                  Case::invalidOffsets, "t"},
        Malformed{"byte_count_does_not_match", "{\"t\": {" + f32 + R"("data_offsets": [0, 12]}})", 16,
                  Case::invalidShape, "t"},
        Malformed{"negative_dimensions", R"({"t": {"dtype": "F32", "shape": [-2, -2], "data_offsets": [0, 16]}})", 16,
                  Case::invalidShape, "t"},
        Malformed{"dimension_product_overflows",
                  R"({"t": {"dtype": "F32", "shape": [4611686018427387904, 4], "data_offsets": [0, 16]}})", 16,
                  Case::invalidShape, "t"},
        Malformed{"end_one_past_the_file", "{\"t\": {" + f32 + R"("data_offsets": [1, 17]}})", 16, Case::invalidOffsets,
                  "t"},
        Malformed{"range_far_past_the_file",
                  R"({"t": {"dtype": "U8", "shape": [9223372036854775807], "data_offsets": [0, 9223372036854775807]}})",
                  16, Case::invalidOffsets, "t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeTensorsReader, FileAndJSONErrorsPassThrough) {
    TempDir dir;
    EXPECT_THROW(SafeTensorsReader(dir / "absent.safetensors"), FileReadError);
    // A folder is refused with the same error as a missing file.
    EXPECT_THROW(SafeTensorsReader(dir.path()), FileReadError);

    // One byte too few for the length prefix, so there is no header length to read.
    writeBytes(dir / "seven", std::string(7, '\0'));
    try {
        SafeTensorsReader reader(dir / "seven");
        FAIL();
    } catch (const SafeTensorsReaderError& e) {
        EXPECT_EQ(e.kind, Case::fileTooSmall);
    }
    // Exactly 8 bytes with N = 0: the sizes pass and the empty header is not JSON.
    EXPECT_THROW(SafeTensorsReader(rawFile(dir, "")), JSONDecodingError);
    // The declared length is right here; the JSON itself breaks off.
    EXPECT_THROW(SafeTensorsReader(rawFile(dir, "{\"t\": ")), JSONDecodingError);
    // Balanced brackets, refused for their depth with an ordinary error instead of exhausting the
    // stack.
    EXPECT_THROW(SafeTensorsReader(rawFile(dir, std::string(100000, '[') + std::string(100000, ']'))),
                 JSONDecodingError);
}

TEST(SafeTensorsReader, AcceptsTheLenientForms) {
    TempDir dir;
    {
        // The two spaces count towards the header length of 4 and are ignored by the JSON parser.
        SafeTensorsReader reader(rawFile(dir, "{}  "));  // padded header, empty data area
        EXPECT_TRUE(reader.tensorNames().empty());
        EXPECT_FALSE(reader.contains("t"));
        EXPECT_TRUE(reader.loadAllTensors(mx::float32).empty());
    }
    {
        // The __metadata__ entry is not listed as a tensor. Its values are handed out as text, so
        // the number 5 becomes "5".
        SafeTensorsReader reader(rawFile(dir, R"({"__metadata__": {"format": "pt", "n": 5}})"));
        EXPECT_TRUE(reader.tensorNames().empty());
        EXPECT_EQ(reader.fileMetadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"n", "5"}}));
        // Metadata that is not an object is ignored and does not make the file unreadable.
        EXPECT_TRUE(SafeTensorsReader(rawFile(dir, R"({"__metadata__": 3})")).fileMetadata().empty());
    }
    {
        // Lower-case dtype, dimensions as text, a scalar, an empty tensor, and
        // overlapping ranges with an uncovered gap.
        std::string header = R"({
            "a": {"dtype": "bf16", "shape": ["2", "+3"], "data_offsets": [0, 12]},
            "b": {"dtype": "f32", "shape": [], "data_offsets": ["4", 8]},
            "c": {"dtype": "F32", "shape": [0], "data_offsets": [4, 4]},
            "d": {"dtype": "U8", "shape": [2.0], "data_offsets": [30, 32], "extra": true}})";
        // 32 bytes of data cover the highest end offset, that of d. Tensor b lies inside the range
        // of a, and nothing covers bytes 12 to 30; neither is refused.
        SafeTensorsReader reader(rawFile(dir, header, 32));
        EXPECT_EQ(reader.metadata("a")->dtype, mx::bfloat16);
        // The texts "2" and "+3" are read as 2 and 3, which gives 6 elements of 2 bytes and so
        // matches the range 0 to 12.
        EXPECT_EQ(reader.metadata("a")->shape, (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(reader.metadata("b")->elementCount(), 1);
        EXPECT_EQ(reader.tensor("b").shape(), mx::Shape{});
        EXPECT_EQ(reader.tensor("c").shape(), mx::Shape{0});
        // Bytes 30 and 31 of the data are 1e and 1f. The dimension 2.0 passes because it is a
        // whole number, unlike the 2.5 among the refused cases.
        EXPECT_EQ(arrayBytes(reader.tensor("d")), "1e1f");
        // Counted from the start of the file: prefix, header, then the offset of 30 given in the
        // entry.
        EXPECT_EQ(reader.metadata("d")->dataOffset, int64_t(8 + header.size() + 30));
    }
}

TEST(SafeTensorsReader, DataOffsetIsAbsolute) {
    TempDir dir;
    std::string header = R"({"t": {"dtype": "F32", "shape": [4], "data_offsets": [16, 32]}})";
    // Padding to exactly 100 characters makes the sum below easy to follow: 8 + 100 + 16 = 124.
    header.resize(100, ' ');
    SafeTensorsReader reader(rawFile(dir, header, 32));
    EXPECT_EQ(reader.metadata("t")->dataOffset, 124);
    EXPECT_EQ(reader.metadata("t")->byteCount, 16);
    // Offsets 16 to 32 within the data hold the values 10 to 1f in hexadecimal. An offset taken
    // from the wrong origin would show other digits.
    EXPECT_EQ(hex(reader.tensorData("t").bytes()), "101112131415161718191a1b1c1d1e1f");
}

TEST(SafeTensorsReader, UnknownNamesAndTypeConversion) {
    TempDir dir;
    auto file = dir / "mixed.safetensors";
    quorvane::testing::writeSafeTensors(file, {{"f", mx::array({1.5f, -2.0f})}, {"i", mx::array({int64_t(3)})}});
    SafeTensorsReader reader(file);
    try {
        reader.tensor("nope");
        FAIL();
    } catch (const SafeTensorsReaderError& e) {
        EXPECT_EQ(e.kind, Case::tensorNotFound);
        EXPECT_EQ(e.value, "nope");
    }
    EXPECT_THROW(reader.tensorData("nope"), SafeTensorsReaderError);

    // The requested type applies to each tensor, the integer one included; without an argument the
    // stored types stay.
    auto converted = reader.loadAllTensors(mx::bfloat16);
    EXPECT_EQ(converted.at("f").dtype(), mx::bfloat16);
    EXPECT_EQ(converted.at("i").dtype(), mx::bfloat16);
    // 1.5 and -2.0 are exact in bfloat16, so their sum can be compared for equality. The cast back
    // is there because the result is read as a float.
    EXPECT_EQ(mx::sum(mx::astype(converted.at("f"), mx::float32)).item<float>(), -0.5f);
    auto stored = reader.loadAllTensors();
    EXPECT_EQ(stored.at("f").dtype(), mx::float32);
    EXPECT_EQ(stored.at("i").dtype(), mx::int64);
}

TEST(SafeTensorsReader, TensorDataOutlivesTheReader) {
    TempDir dir;
    auto file = dir / "w.safetensors";
    quorvane::testing::writeSafeTensors(file, {{"t", mx::array({1, 2, 3, 4}, mx::uint8)}});
    // Declared outside the block so that both live longer than the reader that fills them.
    SafeTensorData view;
    std::optional<mx::array> copy;
    {
        SafeTensorsReader reader(file);
        view = reader.tensorData("t");
        copy = reader.tensor("t");
    }
    // Removed before the first look at the bytes, so neither the view nor the array may need to
    // open the path again.
    std::filesystem::remove(file);
    EXPECT_EQ(hex(view.bytes()), "01020304");
    EXPECT_EQ(arrayBytes(*copy), "01020304");
}

// A lazy tensor reads nothing until it is evaluated, then exactly its bytes, even
// once the reader is gone; a file cut short since its header was checked is a
// typed error at evaluation.
TEST(SafeTensorsReader, LazyTensorsReadTheFileWhenEvaluated) {
    TempDir dir;
    auto file = dir / "w.safetensors";
    auto tensors = quorvane::testing::randomTensors({{"a.weight", {64, 48}}, {"b", {48}}}, 3);
    quorvane::testing::writeSafeTensors(file, tensors);
    std::optional<mx::array> a, b;
    int64_t bOffset = 0;
    {
        SafeTensorsReader reader(file);
        a = reader.lazyTensor("a.weight");
        b = reader.lazyTensor("b");
        bOffset = reader.metadata("b")->dataOffset;
    }
    // Both arrays exist but hold no data yet, although the reader that made them is already gone.
    EXPECT_FALSE(a->is_available());
    EXPECT_FALSE(b->is_available());
    // The comparison evaluates a, and this is when its bytes are read. b stays unread on purpose
    // for the next step.
    EXPECT_TRUE(mx::array_equal(*a, tensors.at("a.weight")).item<bool>());
    EXPECT_TRUE(a->is_available());

    // Leaves the header and only two bytes of b's data, so the range checked when the reader was
    // opened is no longer there.
    std::filesystem::resize_file(file, uintmax_t(bOffset + 2));
    // The reader's checks ran before the cut, so the short read shows only now and is reported as
    // a file error.
    EXPECT_THROW(mx::eval(*b), FileReadError);
    // A new reader sees the shortened file and finds that b's range passes its end, which is an
    // error of the format instead.
    EXPECT_THROW(SafeTensorsReader(file).tensor("b"), SafeTensorsReaderError);
}

/// A seeded mutator over valid files: flipped bytes, truncations, bytes of the
/// length prefix and header overwritten with interesting values. Every outcome
/// must be a reader or a typed error.
TEST(SafeTensorsReader, SurvivesMutatedFiles) {
    TempDir dir;
    const auto seed = readBytes(std::filesystem::path(QUORVANE_TEST_DATA) / "safetensors" / "golden.safetensors");
    // The seed is fixed and the output of mt19937 is defined by the standard, so a failing round
    // can be repeated.
    std::mt19937 rng(1234);
    const char interesting[] = {'\0', '\xff', '-', '9', '"', '[', ']', '{', '}', ',', '.', 'e', '0', ' '};
    auto file = dir / "mutant.safetensors";
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = seed;
        // One to four edits pile up on a fresh copy of the valid file, so damage does not carry
        // over between rounds.
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                // Flips a single bit anywhere in the file, tensor data included.
                case 0: bytes[rng() % bytes.size()] ^= char(1u << (rng() % 8)); break;
                case 1:
                    // Stays within the first 300 bytes, where the length prefix and the start of
                    // the header lie, and writes characters that matter to JSON or to numbers.
                    bytes[rng() % std::min<size_t>(bytes.size(), 300)] = interesting[rng() % sizeof interesting];
                    break;
                // The new size is always below the present one and may be zero.
                case 2: bytes.resize(rng() % bytes.size()); break;
                case 3: bytes[rng() % 8] = char(rng()); break;
            }
            // With nothing left, the next edit would take a remainder by zero, so the round goes
            // on with an empty file.
            if (bytes.empty()) break;
        }
        writeBytes(file, bytes);
        try {
            SafeTensorsReader reader(file);
            // Arrays may be computed lazily; evaluating each one makes errors in reading or
            // converting appear inside this try block.
            for (const auto& [name, tensor] : reader.loadAllTensors(mx::float32)) mx::eval(tensor);
            // Going through the raw bytes of each tensor touches its whole range, so a range
            // wrongly accepted would be noticed here.
            for (const auto& name : reader.tensorNames()) (void)hex(reader.tensorData(name).bytes());
            ++accepted;
        } catch (const Error&) {
        }
    }
    // Guards the test itself: if each mutant were refused at opening, the two loops above would
    // never have run.
    EXPECT_GT(accepted, 0);
}

}  // namespace
