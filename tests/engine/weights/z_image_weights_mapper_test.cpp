// Component weight loading: standard shards with and without their index,
// quantized component folders, control-network files and the manifest.

#include <gtest/gtest.h>

#include <functional>

#include "engine/support/z_image_files.h"
#include "engine/weights/z_image_weights_mapper.h"
#include "tests/support/array_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
using namespace zimage;
using quorvane::testing::Shard;
using quorvane::testing::TempDir;
using quorvane::testing::writeSafeTensors;
using quorvane::testing::writeShards;
using quorvane::testing::writeText;

namespace {

const kit::log::Logger logger("quorvane.zimage");

// Names come out in the container's iteration order. The tests compare them with alphabetical
// lists, so they count on Weights iterating by name.
std::vector<std::string> namesOf(const ZImageWeightsMapper::Weights& weights) {
    std::vector<std::string> names;
    for (const auto& [name, _] : weights) names.push_back(name);
    return names;
}

/// Three transformer shards ("a", "b", "c" in shards 1, 2, 3) at the fixed names, optionally with the index.
void writeTransformerShards(const TempDir& dir, bool withIndex) {
    std::vector<Shard> shards;
    // The index picks both the file and the tensor name: i = 1 puts a 2 by 2 tensor "b" in the
    // second fixed shard. A missing "b" in a result therefore points to exactly that shard.
    for (size_t i = 0; i < 3; ++i)
        shards.push_back({ZImageFiles::transformerWeights[i], {{std::string(1, char('a' + i)), {2, 2}}}});
    writeShards(dir.path(), withIndex ? ZImageFiles::transformerIndex : "", shards);
}

}  // namespace

TEST(ZImageWeightsMapper, StandardShardsThroughTheIndexConvertedOnlyWhenAsked) {
    TempDir dir;
    writeSafeTensors(dir / "transformer/one.safetensors",
                     {{"w", mx::ones({2, 3}, mx::float32)}, {"ids", mx::array({1, 2}, mx::int32)}});
    writeSafeTensors(dir / "transformer/two.safetensors", {{"v", mx::zeros({4}, mx::float16)}});
    // The index places "w" in two.safetensors although it is stored in one.safetensors, and "w" is
    // still expected to load. The index only decides which files are opened; the tensor names come
    // from the files themselves.
    writeText(dir / ZImageFiles::transformerIndex,
              R"({"weight_map": {"w": "two.safetensors", "ids": "one.safetensors", "v": "two.safetensors"}})");
    ZImageWeightsMapper mapper(dir.path(), logger);

    auto stored = mapper.loadTransformer();
    EXPECT_EQ(namesOf(stored), (std::vector<std::string>{"ids", "v", "w"}));
    EXPECT_EQ(stored.at("w").dtype(), mx::float32);
    EXPECT_EQ(stored.at("ids").dtype(), mx::int32);
    EXPECT_EQ(stored.at("v").dtype(), mx::float16);

    // Conversion reaches integer tensors too: "ids" is stored as int32 and must come back as
    // bfloat16 once a dtype is given.
    for (const auto& [name, tensor] : mapper.loadTransformer(mx::bfloat16))
        EXPECT_EQ(tensor.dtype(), mx::bfloat16) << name;
}

TEST(ZImageWeightsMapper, WithoutAUsableIndexTheFixedShardsAreReadAndMissingOnesReported) {
    struct Case {
        std::string name;
        std::optional<std::string> index;  // nothing: no index file
        std::string warning;               // empty: silent
    };
    const std::string parseFailure = "Failed to parse safetensors index at " + ZImageFiles::transformerIndex + ": ";
    // An index that names a shard by an absolute path, or by one that climbs out of the snapshot,
    // is rejected as a whole in the same way as broken JSON. The fixed shards are then read
    // instead. An empty weight_map also falls back, but without a warning of its own.
    for (const auto& c : std::vector<Case>{
             {"no index", std::nullopt, ""},
             {"not JSON", "{", parseFailure},
             {"no weight_map", R"({"metadata": {}})", parseFailure},
             {"empty weight_map", R"({"weight_map": {}})", ""},
             {"shard outside the snapshot", R"({"weight_map": {"a": "../../elsewhere.safetensors"}})", parseFailure},
             {"absolute shard", R"({"weight_map": {"a": "/etc/passwd"}})", parseFailure},
         }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeTransformerShards(dir, false);
        if (c.index) writeText(dir / ZImageFiles::transformerIndex, *c.index);
        // Removing the second shard leaves "a" and "c" to load in each case. It also shows that
        // some missing shards produce a warning and a partial result, not an error.
        std::filesystem::remove(dir / ZImageFiles::transformerWeights[1]);
        kit::log::LogCapture capture;

        auto weights = ZImageWeightsMapper(dir.path(), logger).loadTransformer();

        EXPECT_EQ(namesOf(weights), (std::vector<std::string>{"a", "c"}));
        auto warnings = capture.messages("quorvane.zimage", kit::log::Level::warning);
        // The missing shard accounts for one warning. A rejected index adds another, which must
        // come first because the index is read before the shards are opened.
        ASSERT_EQ(warnings.size(), c.warning.empty() ? 1u : 2u);
        if (!c.warning.empty()) {
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        }
        EXPECT_EQ(warnings.back(), "Weight shard missing: " + ZImageFiles::transformerWeights[1]);
    }
}

// A component kept in one file without an index (or an index whose shards are all
// gone) is named with the files looked for, not left to a list of missing tensors.
TEST(ZImageWeightsMapper, AComponentWithoutAnyOfItsFilesNamesThem) {
    TempDir dir;
    // This name is not one of the three fixed transformer shards, so the file is present but is
    // not picked up. The error has to list the names that were looked for.
    writeSafeTensors(dir / "transformer/diffusion_pytorch_model.safetensors", {{"a", mx::ones({2})}});
    writeSafeTensors(dir / "text_encoder/model.safetensors", {{"b", mx::ones({2})}});
    // The index parses, but neither shard it names exists. The expected error lists those two
    // names, so there is no second attempt with the fixed shards or with the model.safetensors
    // that is there.
    writeText(dir / ZImageFiles::textEncoderIndex,
              R"({"weight_map": {"b": "model-00001-of-00002.safetensors", "c": "model-00002-of-00002.safetensors"}})");
    ZImageWeightsMapper mapper(dir.path(), logger);
    const struct {
        const char* name;
        std::function<void()> load;
        // The full expected text: the component folder, then the file names in order, without the
        // folder in front of them.
        std::string description;
    } cases[] = {
        {"transformer in one file",
         [&] { mapper.loadTransformer(mx::bfloat16); },
         "transformer: weight files not found: diffusion_pytorch_model-00001-of-00003.safetensors, "
         "diffusion_pytorch_model-00002-of-00003.safetensors, diffusion_pytorch_model-00003-of-00003.safetensors"},
        {"text encoder's indexed shards gone",
         [&] { mapper.loadTextEncoder(); },
         "text_encoder: weight files not found: model-00001-of-00002.safetensors, model-00002-of-00002.safetensors"},
        {"no VAE file", [&] { mapper.loadVAE(); },
         "vae: weight files not found: diffusion_pytorch_model.safetensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.load();
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const ZImageWeightsMapper::WeightsFileError& e) {
            EXPECT_EQ(e.description(), c.description);
        }
    }
}

TEST(ZImageWeightsMapper, IndexNamesShardsOnceInOrderRelativeToItsFolderUnlessTheyHoldASlash) {
    TempDir dir;
    // The third shard lies outside text_encoder, so "z" can load only if a name with a slash is
    // resolved from the snapshot root and not from the component folder.
    writeShards(dir.path(), "",
                {{"text_encoder/model-00001-of-00003.safetensors", {{"x", {1}}}},
                 {"text_encoder/model-00002-of-00003.safetensors", {{"y", {1}}}},
                 {"other/model-00003-of-00003.safetensors", {{"z", {1}}}}});
    // "x2" is listed here but stored in no shard. It is expected to be absent from the result
    // without any message, so a gap like this has to be caught later, when the network is checked.
    writeText(dir / ZImageFiles::textEncoderIndex, R"({"weight_map": {
        "x": "model-00001-of-00003.safetensors", "x2": "model-00001-of-00003.safetensors",
        "y": "model-00002-of-00003.safetensors", "z": "other/model-00003-of-00003.safetensors"}})");
    kit::log::LogCapture capture;
    auto weights = ZImageWeightsMapper(dir.path(), logger).loadTextEncoder();
    EXPECT_EQ(namesOf(weights), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_TRUE(capture.messages().empty());
}

TEST(ZImageWeightsMapper, QuantizedSnapshotReadsItsComponentFoldersUnconverted) {
    TempDir dir;
    writeText(dir / "quantization.json", R"({"group_size": 32, "bits": 8, "mode": "affine", "layers": []})");
    // Packed weights hold several quantized codes in each 32-bit word, so a numeric conversion to
    // a float type would destroy them. This is why the dtype requested further down must leave the
    // tensors as stored.
    auto packed = mx::array({1u, 2u}, mx::uint32);
    writeSafeTensors(dir / "transformer/part.safetensors",
                     {{"l.weight", packed}, {"l.scales", mx::ones({1}, mx::float32)}});
    writeSafeTensors(dir / "transformer/upper.safetensors", {{"upper", mx::ones({1})}});
    // The upper-case extension, the nested folder and the text file are three things the folder
    // scan must pass over. Only tensors from part.safetensors are expected back.
    std::filesystem::rename(dir / "transformer/upper.safetensors", dir / "transformer/upper.SAFETENSORS");
    writeSafeTensors(dir / "transformer/nested/deep.safetensors", {{"deep", mx::ones({1})}});
    writeText(dir / "transformer/notes.txt", "not weights");
    writeSafeTensors(dir / "text_encoder/model.safetensors", {{"t", mx::ones({1})}});
    ZImageWeightsMapper mapper(dir.path(), logger);
    ASSERT_TRUE(mapper.hasQuantization());
    EXPECT_EQ(mapper.loadQuantizationManifest()->groupSize, 32);

    auto weights = mapper.loadTransformer(mx::bfloat16);
    EXPECT_EQ(namesOf(weights), (std::vector<std::string>{"l.scales", "l.weight"}));
    EXPECT_EQ(weights.at("l.weight").dtype(), mx::uint32);
    EXPECT_EQ(weights.at("l.scales").dtype(), mx::float32);

    kit::log::LogCapture capture;
    // In a quantized snapshot a missing component folder gives an empty result and a log message,
    // unlike a standard snapshot, where loading a component with none of its files throws.
    EXPECT_TRUE(mapper.loadVAE(mx::bfloat16).empty());
    auto all = mapper.loadAll(mx::bfloat16);
    EXPECT_EQ(namesOf(all),
              (std::vector<std::string>{"text_encoder.t", "transformer.l.scales", "transformer.l.weight"}));
    // The capture began after the transformer was loaded, so the first line belongs to the loadVAE
    // call and the other three to loadAll. The count of 3 is one text encoder tensor plus two from
    // the transformer.
    EXPECT_EQ(capture.messages("quorvane.zimage"),
              (std::vector<std::string>{
                  "Component directory not found: vae", "Detected quantized model, loading from quantized safetensors",
                  "Component directory not found: vae", "Aggregated 3 tensors from quantized safetensors"}));
}

TEST(ZImageWeightsMapper, LoadAllOnAStandardSnapshotPrefixesComponents) {
    TempDir dir;
    writeTransformerShards(dir, true);
    writeSafeTensors(dir / ZImageFiles::vaeWeights[0], {{"conv.weight", mx::ones({1, 1, 1, 1})}});
    kit::log::LogCapture capture;
    // No text encoder files exist here, yet loadAll must not throw: it returns the components it
    // finds. Calling loadTextEncoder directly on such a snapshot is an error.
    auto all = ZImageWeightsMapper(dir.path(), logger).loadAll(mx::bfloat16);
    EXPECT_EQ(namesOf(all),
              (std::vector<std::string>{"transformer.a", "transformer.b", "transformer.c", "vae.conv.weight"}));
    auto lines = capture.messages("quorvane.zimage", kit::log::Level::info);
    // The conversion is logged once for the whole set and not per component; 4 is three
    // transformer tensors plus one from the VAE.
    EXPECT_EQ(lines, (std::vector<std::string>{"Converted weights to bfloat16",
                                               "Aggregated 4 tensors from safetensors shards"}));
}

TEST(ZImageWeightsMapper, ControlnetWeightsFromARelativeOrAbsolutePath) {
    TempDir dir;
    writeSafeTensors(dir / "controlnet/cn.safetensors", {{"c.weight", mx::ones({2, 2})}, {"c.scales", mx::ones({2})}});
    ZImageWeightsMapper mapper(dir.path(), logger);
    kit::log::LogCapture capture;

    auto relative = mapper.loadControlnetWeights("controlnet/cn.safetensors", mx::bfloat16);
    EXPECT_EQ(relative.at("c.scales").dtype(), mx::bfloat16);
    // Without a dtype the stored float32 is kept, while the relative load above converted even the
    // scales.
    auto absolute = mapper.loadControlnetWeights((dir / "controlnet/cn.safetensors").string());
    EXPECT_EQ(absolute.at("c.weight").dtype(), mx::float32);
    EXPECT_EQ(capture.messages("quorvane.zimage").front(), "Loaded 2 controlnet tensors from cn.safetensors");

    try {
        mapper.loadControlnetWeights("missing.safetensors");
        FAIL() << "no error";
    } catch (const ZImageWeightsMapper::WeightsFileError& e) {
        EXPECT_EQ(e.domain, "ZImageWeightsMapper");
        EXPECT_EQ(e.code, 1);
        // The message carries the path after it was resolved against the snapshot, not the
        // relative name that was passed in.
        EXPECT_EQ(e.description(), "Controlnet weights file not found: " + (dir / "missing.safetensors").string());
    }
}

TEST(ZImageWeightsMapper, MalformedManifestReadsAsNothing) {
    TempDir dir;
    writeText(dir / "quantization.json", R"({"group_size": 32})");
    ZImageWeightsMapper mapper(dir.path(), logger);
    // Presence of the file alone makes this true, even when its content cannot be used. Callers
    // that need valid settings must go through requireQuantizationManifest, which throws, because
    // loadQuantizationManifest turns the same failure into an empty result.
    EXPECT_TRUE(mapper.hasQuantization());
    EXPECT_FALSE(mapper.loadQuantizationManifest());
    // What the pipelines read: the manifest's own error, not weights that fail to fit later.
    try {
        mapper.requireQuantizationManifest();
        ADD_FAILURE() << "read";
    } catch (const JSONDecodingError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("quantization.json: ")) << e.what();
    }
    std::filesystem::remove(dir / "quantization.json");
    // An empty result from the strict call therefore means that there is no manifest, never that
    // one was unreadable.
    EXPECT_FALSE(mapper.requireQuantizationManifest());  // a full-precision snapshot
}
