/*
 * Builds model folders filled with random weights and returns their paths, reusing a folder that
 * already carries the marker. Networks are constructed to read parameter names and shapes from
 * them; those lists go to writeComponent, which makes, optionally quantizes and saves the tensors.
 * Quantized layers of successive components gather in one list that becomes the manifest. The
 * marker must come after all other files, because its presence alone decides whether a folder is
 * reused.
 */
#include "bench/model_snapshot.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/quantization/z_image_quantizer.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/z_image_weights_mapping.h"
#include "tests/support/tiny_snapshot.h"

namespace bench {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

// Groups of 64 at 8 bits. Layer selection, the mx::quantize call and the manifest read the same
// constant, so the recorded settings match the stored data.
const zimage::ZImageQuantizationSpec kSpec{64, 8, zimage::ZImageQuantizationMode::affine};

// A tensor still to be made: its name and shape as the checkpoint has them, without values, so a
// whole component can be listed cheaply.
struct Tensor {
    std::string name;
    mx::Shape shape;
};

// A seeded random tensor (small values, norms around one, so the networks stay finite).
mx::array randomTensor(const Tensor& t, std::uint64_t seed) {
    auto values = mx::multiply(mx::random::normal(t.shape, mx::float32, mx::random::key(seed)), mx::array(0.05f));
    if (t.name.find("norm") != std::string::npos && t.shape.size() == 1) values = mx::add(values, mx::array(1.0f));
    return mx::astype(values, mx::bfloat16);
}

// Writes one component's tensors dealt over `files` (relative to the snapshot), one
// file at a time so only one file's tensors are in memory; quantizes the layers the
// offline quantizer would and records them in `layers`. Writes the index when named.
void writeComponent(const fs::path& snapshot, const std::string& component, const std::vector<Tensor>& tensors,
                    const std::vector<std::string>& files, const std::string& indexFile, bool quantize,
                    std::vector<zimage::ZImageQuantizationManifest::QuantizedLayerInfo>& layers, std::uint64_t seed) {
    // Tensor name to bare file name, for the index; the layer records below keep the path relative
    // to the snapshot instead.
    nlohmann::json weightMap = nlohmann::json::object();
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::unordered_map<std::string, mx::array> shard;
        // Round robin: with three files, file 1 gets tensors 1, 4, 7 and so on. The seed follows
        // the tensor's index, not its file, so dealing over another number of files leaves the
        // values unchanged.
        for (std::size_t i = f; i < tensors.size(); i += files.size()) {
            const auto& t = tensors[i];
            auto value = randomTensor(t, seed + i);
            auto fileName = fs::path(files[f]).filename().string();
            if (quantize && zimage::ZImageQuantizer::quantizesTensor(t.name, t.shape, kSpec)) {
                // Quantization works in float32, on values already rounded to bfloat16.
                auto q = mx::quantize(mx::astype(value, mx::float32), int(kSpec.groupSize), int(kSpec.bits), "affine");
                // Relies on the selected names ending in ".weight", which is cut off unchecked:
                // "a.b.weight" gives "a.b", and so "a.b.scales" and "a.b.biases".
                auto base = t.name.substr(0, t.name.size() - std::string(".weight").size());
                shard.insert_or_assign(t.name, q[0]);
                shard.insert_or_assign(base + ".scales", q[1]);
                shard.insert_or_assign(base + ".biases", q[2]);
                for (const auto& name : {t.name, base + ".scales", base + ".biases"}) weightMap[name] = fileName;
                // The shape recorded is that of the tensor before packing, [out, in], not that of
                // q[0]. An empty component leaves the layer name without a prefix.
                layers.push_back({.name = component.empty() ? base : component + "." + base,
                                  .shape = {t.shape[0], t.shape[1]},
                                  .inDim = t.shape[1],
                                  .outDim = t.shape[0],
                                  .file = files[f],
                                  .quantFile = files[f],
                                  .groupSize = kSpec.groupSize,
                                  .bits = kSpec.bits,
                                  .mode = "affine"});
            } else {
                shard.insert_or_assign(t.name, value);
                weightMap[t.name] = fileName;
            }
        }
        fs::create_directories((snapshot / files[f]).parent_path());
        // The arrays are lazy until here: saving computes this file's random values and
        // quantization, and the shard is gone before the next file starts.
        mx::save_safetensors((snapshot / files[f]).string(), std::move(shard));
        fmt::print("  wrote {}\n", files[f]);
    }
    // The control network and the VAE pass an empty name and get no index.
    if (!indexFile.empty()) {
        nlohmann::json index = {{"metadata", nlohmann::json::object()}, {"weight_map", weightMap}};
        std::ofstream(snapshot / indexFile) << index.dump(2);
    }
}

// Whether `folder` holds a complete copy (its marker file is written last); if
// not, empties it for `what` to be written.
bool complete(const fs::path& folder, const std::string& what) {
    // Contents are not checked, so after a change to what is written, marked folders stay as they
    // were until deleted. Without the marker everything in the folder is removed, so callers must
    // pass one that holds nothing else.
    if (fs::exists(folder / ".complete")) return true;
    fmt::print("writing {} into {} (once)\n", what, folder.string());
    fs::remove_all(folder);
    fs::create_directories(folder);
    return false;
}

// Call this last: an exception or a kill before it leaves the folder unmarked, and the next call
// starts over.
void markComplete(const fs::path& folder) { std::ofstream(folder / ".complete") << "complete\n"; }

}  // namespace

fs::path quantizedControlnetWeights(const fs::path& folder) {
    if (complete(folder, "random 8-bit control-network weights")) return folder;
    using namespace zimage;
    std::vector<Tensor> tensors;
    {
        // The control network the pipeline builds for the default model, by checkpoint name.
        auto config = ZImageTransformerConfig::decode(quorvane::testing::defaultModelConfigs().transformer);
        // The folder has just been emptied, so this network serves for its names and shapes. The
        // enclosing block destroys it before the weights are written.
        auto transformer =
            ZImageControlPipeline(kit::log::Logger("quorvane.bench")).loadControlTransformer(folder, config);
        // Parameters outside the "control_" prefix are left out; the kept paths serve unchanged as
        // checkpoint names.
        for (auto& [path, p] : transformer->parameterMap())
            if (path.starts_with("control_")) tensors.push_back({path, p.shape()});
    }
    std::vector<ZImageQuantizationManifest::QuantizedLayerInfo> layers;
    // The base seeds 1000, 2000, 3000 and 4000 keep the components' random streams apart as long
    // as each has at most 1000 tensors.
    writeComponent(folder, "", tensors, {"model.safetensors"}, "", true, layers, 4000);
    ZImageQuantizationManifest manifest{
        .groupSize = kSpec.groupSize, .bits = kSpec.bits, .mode = "affine", .layers = layers};
    std::ofstream(folder / ZImageQuantizer::controlnetManifestFile) << manifest.encode().dump(2);
    markComplete(folder);
    return folder;
}

fs::path cacheFolder() {
    // An empty variable counts as unset. A chosen path is used as it stands, with no subfolder
    // added.
    if (const char* chosen = std::getenv("QUORVANE_BENCH_CACHE"); chosen && *chosen) return chosen;
    const char* home = std::getenv("HOME");
    // Without HOME this gives /tmp/.cache/quorvane-bench. Nothing is created here.
    return fs::path(home && *home ? home : "/tmp") / ".cache" / "quorvane-bench";
}

namespace {

// The default model's snapshot with random weights: quantized as the 8-bit model
// ships, or every tensor bfloat16 as the full-precision one does.
fs::path modelSnapshot(const fs::path& folder, bool quantized) {
    if (complete(folder, quantized ? "a full-size random 8-bit snapshot" : "a full-size random bfloat16 snapshot"))
        return folder;
    // The same configurations are written to the folder and decoded below to build the networks,
    // so tensor shapes follow from what the folder declares.
    auto configs = quorvane::testing::defaultModelConfigs();
    configs.write(folder);
    fs::create_directories(folder / "tokenizer");
    // copy_file throws if a source is missing, which leaves the folder unmarked.
    for (const auto* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(fs::path(QUORVANE_TEST_DATA) / "tokenizer" / "bpe" / file, folder / "tokenizer" / file);

    using namespace zimage;
    std::vector<ZImageQuantizationManifest::QuantizedLayerInfo> layers;
    {
        // Each network lives in its own block, so it is released before the next one is built.
        ZImageTransformer2DModel transformer(ZImageTransformerConfig::decode(configs.transformer));
        std::vector<Tensor> tensors;
        for (auto& [path, p] : transformer.parameterMap())
            tensors.push_back({ZImageWeightsMapping::transformerCheckpointName(path), p.shape()});
        int dim = int(transformer.configuration().dim);
        // The pad tokens are added by hand as single rows of the model width. Coming last, they
        // leave the indices, and so the seeds, of the other tensors alone.
        tensors.push_back({"x_pad_token", {1, dim}});
        tensors.push_back({"cap_pad_token", {1, dim}});
        writeComponent(folder, "transformer", tensors, ZImageFiles::transformerWeights, ZImageFiles::transformerIndex,
                       quantized, layers, 1000);
    }
    {
        QwenTextEncoder textEncoder(
            PipelineConfigurations::textEncoder(ZImageTextEncoderConfig::decode(configs.textEncoder)));
        std::vector<Tensor> tensors;
        // Swaps the first eight characters for "model.", so "encoder.x" becomes "model.x". The
        // prefix is not checked; every path has to start with it.
        for (auto& [path, p] : textEncoder.parameterMap())
            tensors.push_back({"model." + path.substr(std::string("encoder.").size()), p.shape()});
        writeComponent(folder, "text_encoder", tensors, ZImageFiles::textEncoderWeights, ZImageFiles::textEncoderIndex,
                       quantized, layers, 2000);
    }
    {
        // The checkpoint keeps convolution kernels as [out, in, kh, kw].
        AutoencoderKL vae(PipelineConfigurations::vae(ZImageVAEConfig::decode(configs.vae)));
        std::vector<Tensor> tensors;
        for (auto& [path, p] : vae.parameterMap()) {
            auto shape = p.shape();
            // From MLX's [out, kh, kw, in]: {128, 3, 3, 64} becomes {128, 64, 3, 3}. Permuting the
            // shape is enough, as the values are random.
            if (shape.size() == 4) shape = {shape[0], shape[3], shape[1], shape[2]};
            tensors.push_back({path, shape});
        }
        // Stays empty: the VAE is written unquantized in both forms of the snapshot.
        std::vector<ZImageQuantizationManifest::QuantizedLayerInfo> none;
        writeComponent(folder, "vae", tensors, ZImageFiles::vaeWeights, "", false, none, 3000);
    }
    // By now the list holds the transformer's layers, then the text encoder's. The full-precision
    // form gets no manifest.
    if (quantized) {
        ZImageQuantizationManifest manifest{
            .groupSize = kSpec.groupSize, .bits = kSpec.bits, .mode = "affine", .layers = layers};
        std::ofstream(folder / ZImageQuantizer::manifestFile) << manifest.encode().dump(2);
    }
    markComplete(folder);
    return folder;
}

}  // namespace

// The marker does not say which form a folder holds, so the two forms need different folders;
// otherwise the one written first is returned for both.
fs::path quantizedModelSnapshot(const fs::path& folder) { return modelSnapshot(folder, true); }

fs::path fullPrecisionModelSnapshot(const fs::path& folder) { return modelSnapshot(folder, false); }

}  // namespace bench
