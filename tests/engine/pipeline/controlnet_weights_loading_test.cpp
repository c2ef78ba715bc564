/*
 * Checks how the control pipeline turns a controlnet spec into tensors: from a file, from a
 * folder, from a hub model ID, and for specs it must refuse. Helpers build small networks in
 * memory, the tests write them to temporary folders or a fake hub, and expectSameTensors compares
 * what comes back with what was written, after applying the dtype rule. Several log lines and
 * error texts are compared word for word, so rewording them in the pipeline breaks these tests. A
 * new pipeline is made for each load, so nothing held in one carries over to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/weights/model_resolution.h"
#include "kit/log/logger.h"
#include "tests/support/array_values.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace zimage;
using quorvane::testing::FakeHub;
using quorvane::testing::HubEnvironment;
using quorvane::testing::TempDir;
using quorvane::testing::writeSafeTensors;
using quorvane::testing::writeText;

namespace {

using Weights = std::map<std::string, mx::array>;

/// A tiny control network: float32 tensors under the checkpoint's names.
Weights tinyControlnet(uint64_t seed) {
    // Seeding the default generator makes the values depend on the seed alone; the draw that
    // quantizedControlnet adds afterwards continues the same sequence.
    mx::random::seed(seed);
    return {{"control_all_x_embedder.2-1.weight", mx::random::normal({8, 12})},
            {"control_all_x_embedder.2-1.bias", mx::random::normal({8})},
            {"control_layers.0.before_proj.weight", mx::random::normal({8, 8})},
            {"control_layers.0.after_proj.weight", mx::random::normal({8, 8})},
            {"control_noise_refiner.1.attention.to_q.weight", mx::random::normal({8, 8})}};
}

/// The same network with one layer stored 8-bit: packed words, scales and offsets.
Weights quantizedControlnet() {
    auto weights = tinyControlnet(2);
    // At 8 bits, four values share a uint32 word, so 32 columns become 8 words per row, and a
    // group size of 32 leaves one scale and one offset per row. With the five plain tensors this
    // makes 8 in total.
    auto q = mx::quantize(mx::random::normal({8, 32}), 32, 8);
    weights.emplace("control_layers.0.attention.to_k.weight", q[0]);
    weights.emplace("control_layers.0.attention.to_k.scales", q[1]);
    weights.emplace("control_layers.0.attention.to_k.biases", q[2]);
    return weights;
}

// Group size and bits repeat the arguments given to mx::quantize above; change them together, or
// the manifest no longer describes the tensors beside it.
const std::string manifestJSON = R"({"group_size": 32, "bits": 8, "mode": "affine", "layers": []})";

// Compares names, dtypes and values. Equal sizes plus a lookup of each written name rule out extra
// tensors as well as missing ones. A failed ASSERT leaves this helper but not the calling test.
void expectSameTensors(const Weights& loaded, const Weights& written, mx::Dtype floatType) {
    ASSERT_EQ(loaded.size(), written.size());
    for (const auto& [name, tensor] : written) {
        ASSERT_TRUE(loaded.count(name)) << name;
        const auto& got = loaded.at(name);
        // Packed words, scales and offsets must keep their stored dtype; casting the words would
        // turn bit patterns into rounded numbers. The suffix is .biases, so an ordinary .bias
        // tensor is still expected in floatType.
        const bool keep = tensor.dtype() == mx::uint32 || name.ends_with(".scales") || name.ends_with(".biases");
        const auto expected = keep ? tensor : mx::astype(tensor, floatType);
        EXPECT_EQ(got.dtype(), expected.dtype()) << name;
        EXPECT_TRUE(mx::array_equal(got, expected).item<bool>()) << name;
    }
}

// Returned as a prvalue, so the pipeline is built in place without a copy or move, and the
// temporary lives until the calling statement ends.
ZImageControlPipeline pipeline() { return ZImageControlPipeline(kit::log::Logger("quorvane.zimage")); }

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the payload of the error f must throw. A wrong kind fails an expectation but still
// yields the text; an exception of another type passes through and fails the test; no exception
// adds a failure and gives an empty text.
std::string weightsMissingText(const std::function<void()>& f) {
    try {
        f();
    } catch (const ControlPipelineError& e) {
        EXPECT_EQ(e.kind(), ControlPipelineError::Kind::weightsMissing);
        return e.payload();
    }
    ADD_FAILURE() << "no weightsMissing";
    return {};
}

}  // namespace

// The preferred file name matches nothing on disk: when the spec is itself a file, that name must
// have no effect.
TEST(ControlnetWeightsLoadingTest, LocalFileIsReadWholeAndConverted) {
    TempDir dir;
    const auto written = tinyControlnet(1);
    const auto file = dir / "cn.safetensors";
    writeSafeTensors(file, written);
    std::vector<ControlProgress> reports;
    kit::log::LogCapture capture;
    auto result = pipeline().loadControlnetWeights(file.string(), "ignored.safetensors", mx::bfloat16,
                                                   [&](const ControlProgress& p) { reports.push_back(p); });
    expectSameTensors(result.weights, written, mx::bfloat16);
    EXPECT_FALSE(result.manifest);
    EXPECT_EQ(reports, std::vector<ControlProgress>{ControlProgress{.stage = "Loading ControlNet"}});
    // The whole list is compared, so an added, dropped or reordered line on this logger fails the
    // test.
    EXPECT_EQ(capture.messages("quorvane.zimage"),
              (std::vector<std::string>{"Loading controlnet from local file: " + file.string(),
                                        "Loaded 5 controlnet tensors"}));

    // A file without tensors counts as a successful load with an empty map, not as missing
    // weights.
    const auto empty = dir / "empty.safetensors";
    writeSafeTensors(empty, {});
    EXPECT_TRUE(pipeline().loadControlnetWeights(empty.string(), std::nullopt, mx::bfloat16).weights.empty());
    EXPECT_TRUE(capture.contains("Loaded 0 controlnet tensors"));
}

TEST(ControlnetWeightsLoadingTest, FolderWithManifestKeepsQuantizedTensorsAndHonoursThePreferredFile) {
    TempDir dir;
    const auto quantized = quantizedControlnet();
    const auto other = tinyControlnet(3);
    writeSafeTensors(dir / "model.safetensors", quantized);
    // This name does not occur in model.safetensors, so reading the second file shows up as a
    // ninth tensor. The value is unimportant; the first tensor in map order serves.
    writeSafeTensors(dir / "extra.safetensors", {{"control_layers.1.after_proj.weight", other.begin()->second}});
    writeText(dir / "controlnet_quantization.json", manifestJSON);
    writeText(dir / "notes.json", "{}");

    std::vector<ControlProgress> reports;
    kit::log::LogCapture capture;
    auto result = pipeline().loadControlnetWeights(dir.path().string(), "model.safetensors", mx::bfloat16,
                                                   [&](const ControlProgress& p) { reports.push_back(p); });
    // The size check inside also proves that extra.safetensors was left out once a file was named.
    expectSameTensors(result.weights, quantized, mx::bfloat16);
    ASSERT_TRUE(result.manifest);
    EXPECT_EQ(result.manifest->bits, 8);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        capture.messages("quorvane.zimage"),
        (std::vector<std::string>{"Loading controlnet from local directory: " + dir.path().string(),
                                  "Found quantized controlnet manifest: 8-bit, group_size=32",
                                  "Using specified controlnet file: model.safetensors",
                                  "Loading controlnet weights from model.safetensors", "Loaded 8 controlnet tensors"}));

    // Without a preferred file: the union of both files.
    result = pipeline().loadControlnetFromDirectory(dir.path(), mx::float16, std::nullopt);
    EXPECT_EQ(result.weights.size(), quantized.size() + 1);
    EXPECT_EQ(result.weights.at("control_layers.1.after_proj.weight").dtype(), mx::float16);
    // In one load the plain tensors follow the requested float16 while the packed words stay
    // uint32.
    EXPECT_EQ(result.weights.at("control_layers.0.attention.to_k.weight").dtype(), mx::uint32);
}

TEST(ControlnetWeightsLoadingTest, CachedHubIdLoadsWithoutNetworkAndADownloadReportsProgress) {
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    const auto written = tinyControlnet(4);
    // The folder carries the model ID without :dev, so the revision has to be split off before the
    // cache is searched.
    writeSafeTensors(env.cache.path() / "models/owner/cached/cn.safetensors", written);
    kit::log::LogCapture capture;
    std::vector<ControlProgress> reports;
    auto result = pipeline().loadControlnetWeights("owner/cached:dev", std::nullopt, mx::bfloat16,
                                                   [&](const ControlProgress& p) { reports.push_back(p); });
    expectSameTensors(result.weights, written, mx::bfloat16);
    EXPECT_TRUE(reports.empty()) << "no loading report on the hub path";
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(capture.contains("Resolving controlnet from HuggingFace: owner/cached:dev"));

    TempDir staging;
    writeSafeTensors(staging / "cn.safetensors", written);
    hub.addRepo("owner/remote", std::string(40, 'a'),
                {{"cn.safetensors", fileBytes(staging / "cn.safetensors")}, {"README.md", "x"}});
    result = pipeline().loadControlnetWeights("owner/remote", std::nullopt, mx::bfloat16,
                                              [&](const ControlProgress& p) { reports.push_back(p); });
    expectSameTensors(result.weights, written, mx::bfloat16);
    ASSERT_FALSE(reports.empty());
    // How many reports precede the last one is left open; the final one must carry the full
    // fraction.
    EXPECT_EQ(reports.back(), (ControlProgress{.stage = "Downloading ControlNet", .fractionCompleted = 1.0}));
    EXPECT_TRUE(capture.contains("Downloading controlnet: 100%"));
    // The repository offers README.md too, but a download for weights must not fetch it.
    EXPECT_FALSE(fs::exists(env.cache.path() / "models/owner/remote/README.md"));
}

TEST(ControlnetWeightsLoadingTest, UnusableSpecsFailWithTheirTexts) {
    TempDir dir;
    writeText(dir / "weights.bin", "x");
    fs::create_directories(dir / "empty");
    writeSafeTensors(dir / "full/model.safetensors", tinyControlnet(5));
    writeSafeTensors(dir / "quantized/model.safetensors", quantizedControlnet());
    writeSafeTensors(dir / "packed.safetensors", quantizedControlnet());

    const auto bin = (dir / "weights.bin").string();
    EXPECT_EQ(weightsMissingText([&] { pipeline().loadControlnetWeights(bin, std::nullopt, mx::bfloat16); }),
              "Invalid controlnet spec: " + bin +
                  ". Provide a local .safetensors path, directory, or HuggingFace model ID (e.g., "
                  "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union)");
    // The stored name begins with a lower-case m. The match has to be exact even on a file system
    // that ignores case, where a mere existence check would succeed.
    EXPECT_EQ(weightsMissingText([&] {
                  pipeline().loadControlnetWeights((dir / "full").string(), "Model.safetensors", mx::bfloat16);
              }),
              "Specified controlnet file 'Model.safetensors' not found in directory: " + (dir / "full").string());
    EXPECT_EQ(weightsMissingText(
                  [&] { pipeline().loadControlnetWeights((dir / "empty").string(), std::nullopt, mx::bfloat16); }),
              "No .safetensors file found in controlnet directory: " + (dir / "empty").string());

    // Quantized tensors without the manifest that says how they were packed.
    for (const auto& spec : {dir / "packed.safetensors", dir / "quantized"}) {
        // The message names the weight file even when the spec was its folder, so quantized is
        // extended to quantized/model.safetensors for the expected text.
        const auto file = fs::is_directory(spec) ? spec / "model.safetensors" : spec;
        EXPECT_EQ(
            weightsMissingText([&] { pipeline().loadControlnetWeights(spec.string(), std::nullopt, mx::bfloat16); }),
            "Quantized controlnet weights need controlnet_quantization.json beside them: " + file.string())
            << spec;
    }
}
