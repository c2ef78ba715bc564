/*
 * Checks how quantization manifests and settings are read from JSON and written back, how they are
 * found in a folder, and what the error texts say. One sample manifest feeds the manifest tests:
 * it is decoded, encoded and compared, spoiled one key at a time, and written under the two file
 * names that the quantizer looks for. Settings go through a lenient decoder that falls back to
 * defaults, while a separate mode decoder is strict. Manifests refuse missing or mistyped keys
 * with a decoding error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/quantization/z_image_quantization_error.h"
#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/quantization/z_image_quantization_spec.h"
#include "engine/quantization/z_image_quantizer.h"
#include "tests/support/temp_dir.h"

using namespace zimage;
using nlohmann::json;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;

namespace {

// The first layer has only the required keys and the second sets the optional ones too, so both
// forms are covered. The unknown key must be ignored. Shapes are output by input: 64 by 32 goes
// with in_dim 32 and out_dim 64.
const char* manifestText = R"({
  "group_size": 64, "bits": 8, "mode": "affine", "unknown": [1],
  "layers": [
    {"name": "layers.0.attention.to_q", "shape": [64, 32], "in_dim": 32, "out_dim": 64,
     "file": "transformer/model.safetensors"},
    {"name": "layers.0.feed_forward.w1", "shape": [128, 64], "in_dim": 64, "out_dim": 128,
     "file": "transformer/model.safetensors", "quant_file": "q.safetensors", "group_size": 32,
     "bits": 4, "mode": "MXFP4"}
  ]})";

TEST(ZImageQuantizationManifest, ReadsAndWritesBackWithoutAbsentKeys) {
    TempDir dir;
    writeText(dir / "quantization.json", manifestText);
    auto manifest = ZImageQuantizationManifest::load(dir / "quantization.json");
    EXPECT_FALSE(manifest.modelId.has_value());
    EXPECT_FALSE(manifest.revision.has_value());
    EXPECT_EQ(manifest.groupSize, 64);
    ASSERT_EQ(manifest.layers.size(), 2u);
    EXPECT_EQ(manifest.layers[0].shape, (std::vector<int64_t>{64, 32}));
    // The header has a group size of 64, but it is not copied into the layer. The layer stays
    // unset, so a reader can still tell an override from a default.
    EXPECT_FALSE(manifest.layers[0].groupSize.has_value());
    EXPECT_EQ(manifest.layers[1].bits, std::optional<int64_t>(4));
    // An upper-case mode is kept as written and reads as affine.
    EXPECT_EQ(quantizationMode(*manifest.layers[1].mode), ZImageQuantizationMode::affine);

    // Unset values leave their key out entirely instead of writing null, for the header and for
    // the layers alike.
    auto written = manifest.encode();
    EXPECT_FALSE(written.contains("model_id"));
    EXPECT_FALSE(written.contains("revision"));
    EXPECT_FALSE(written["layers"][0].contains("quant_file"));
    EXPECT_FALSE(written["layers"][0].contains("mode"));
    // Compares whole manifests, so a field lost by either the reader or the writer shows up here.
    // The unknown key is not part of the manifest and does not disturb the equality.
    EXPECT_EQ(ZImageQuantizationManifest::decode(written), manifest);

    manifest.modelId = "Tongyi-MAI/Z-Image-Turbo";
    EXPECT_EQ(manifest.encode()["model_id"], "Tongyi-MAI/Z-Image-Turbo");
}

// Each change breaks one thing in a valid manifest, including a key of the second layer, so nested
// entries are checked as strictly as the header. Text holding digits is not accepted as a number.
TEST(ZImageQuantizationManifest, RequiredKeysAndTypes) {
    auto base = json::parse(manifestText);
    std::vector<std::pair<const char*, std::function<void(json&)>>> spoil = {
        {"no mode", [](json& j) { j.erase("mode"); }},
        {"no layers", [](json& j) { j.erase("layers"); }},
        {"fractional bits", [](json& j) { j["bits"] = 8.5; }},
        {"layer without file", [](json& j) { j["layers"][0].erase("file"); }},
        {"layer group size as text", [](json& j) { j["layers"][1]["group_size"] = "32"; }},
    };
    for (auto& [name, change] : spoil) {
        // A fresh copy for each change, so that an earlier fault cannot cause a later exception.
        auto j = base;
        change(j);
        EXPECT_THROW(ZImageQuantizationManifest::decode(j), JSONDecodingError) << name;
    }
}

// Contrasts the two ways to read a mode: the settings turn an unrecognised one into affine, the
// strict decoder throws.
TEST(ZImageQuantizationSpec, DefaultsAndLenientMode) {
    EXPECT_EQ(ZImageQuantizationSpec::decode(json::object()),
              ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine));
    EXPECT_EQ(ZImageQuantizationSpec::decode({{"mode", "mxfp4"}, {"group_size", 32}, {"bits", 4}}).mode,
              ZImageQuantizationMode::mxfp4);
    // Matching is case-sensitive, so the upper-case name is unrecognised. The missing group size
    // and bits are no error either; they take defaults.
    EXPECT_EQ(ZImageQuantizationSpec::decode({{"mode", "MXFP4"}}).mode, ZImageQuantizationMode::affine);
    EXPECT_EQ(ZImageQuantizationSpec(64, 4, ZImageQuantizationMode::mxfp4).encode(),
              json({{"group_size", 64}, {"bits", 4}, {"mode", "mxfp4"}}));

    EXPECT_EQ(decodeQuantizationMode("mxfp4"), ZImageQuantizationMode::mxfp4);
    EXPECT_THROW(decodeQuantizationMode("MXFP4"), JSONDecodingError);
    EXPECT_EQ(mlxMode(ZImageQuantizationMode::affine), "affine");
}

// The steps share one folder and build on each other, so their order matters: no folder, then the
// model manifest alone, then the control manifest beside it.
TEST(ZImageQuantizer, FindsAndReadsManifests) {
    TempDir dir;
    // A folder that does not exist answers false and does not throw.
    EXPECT_FALSE(ZImageQuantizer::hasQuantization(dir / "absent"));
    writeText(dir / "quantization.json", manifestText);
    EXPECT_TRUE(ZImageQuantizer::hasQuantization(dir.path()));
    // The two manifests have separate file names, so a model manifest does not make a folder count
    // as a quantized control network.
    EXPECT_FALSE(ZImageQuantizer::hasControlnetQuantization(dir.path()));
    // A missing manifest gives an empty optional, while one that is present but malformed throws,
    // as the end of this test shows.
    EXPECT_FALSE(ZImageQuantizer::loadControlnetManifest(dir.path()).has_value());

    writeText(dir / "controlnet_quantization.json", manifestText);
    EXPECT_EQ(ZImageQuantizer::loadControlnetManifest(dir.path())->layers.size(), 2u);
    auto withoutLayers = json::parse(manifestText);
    withoutLayers.erase("layers");
    writeText(dir / "controlnet_quantization.json", withoutLayers.dump());
    try {
        ZImageQuantizer::loadControlnetManifest(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const JSONDecodingError& e) {
        // The message begins with the bare file name and not the full path, so it is the same
        // wherever the folder lies.
        EXPECT_STREQ(e.what(), "controlnet_quantization.json: missing key 'layers'");
    }
}

TEST(ZImageQuantizationError, Descriptions) {
    EXPECT_EQ(ZImageQuantizationError::invalidGroupSize(48).description(),
              "Invalid group size: 48. Supported sizes: 32, 64, 128");
    EXPECT_EQ(ZImageQuantizationError::invalidBits(3).description(), "Invalid bits: 3. Supported values: 4, 8");
    EXPECT_EQ(ZImageQuantizationError::noSafetensorsFound("/m").description(), "No safetensors files found in /m");
    EXPECT_EQ(ZImageQuantizationError::quantizationFailed("x").description(), "Quantization failed: x");
    EXPECT_EQ(ZImageQuantizationError::outputDirectoryCreationFailed("/o").description(),
              "Failed to create output directory: /o");
    // The set holds the same three sizes that the group size message lists as text; a change to
    // one has to be made in the other.
    EXPECT_EQ(ZImageQuantizer::supportedGroupSizes, (std::set<int64_t>{32, 64, 128}));
}

}  // namespace
