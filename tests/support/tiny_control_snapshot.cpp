#include "tests/support/tiny_control_snapshot.h"

#include <cmath>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/support/z_image_files.h"
#include "engine/support/z_image_model_configs.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

using Weights = std::map<std::string, mx::array>;

std::string dataPath(const std::string& relative) { return std::string(QUORVANE_TEST_DATA) + "/" + relative; }

/// Seeded values a network gives finite, moderate outputs with: norms near 1,
/// matrices and kernels scaled by their fan-in, everything else small.
Weights seededParameters(const kit::nn::Module& module, uint64_t seed) {
    Weights out;
    auto key = mx::random::key(seed);
    for (const auto& [path, current] : module.parameterMap()) {
        auto [next, sub] = mx::random::split(key);
        key = next;
        auto noise = mx::random::normal(current.shape(), mx::float32, 0.0f, 1.0f, sub);
        if (current.ndim() == 2) {
            noise = noise * (1.0f / std::sqrt(float(current.shape(1))));
        } else if (current.ndim() == 4) {  // [out, kh, kw, in]
            noise = noise * (1.0f / std::sqrt(float(current.shape(1) * current.shape(2) * current.shape(3))));
        } else if (path.find("norm") != std::string::npos && path.ends_with("weight")) {
            noise = 1.0f + 0.1f * noise;
        } else {
            noise = 0.05f * noise;
        }
        out.emplace(path, mx::astype(noise, mx::bfloat16));
    }
    for (auto& [_, tensor] : out) mx::eval(tensor);
    return out;
}

/// One weight file and, when `indexFile` is given, the index that names it.
void writeComponent(const fs::path& snapshot, const std::string& indexFile, const std::string& weightFile,
                    const Weights& tensors) {
    writeSafeTensors(snapshot / weightFile, tensors);
    if (indexFile.empty()) return;
    nlohmann::json weightMap = nlohmann::json::object();
    auto relative = fs::path(weightFile).lexically_relative(fs::path(indexFile).parent_path()).generic_string();
    for (const auto& [name, _] : tensors) weightMap[name] = relative;
    writeText(snapshot / indexFile, nlohmann::json{{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}}.dump(2));
}

zimage::ZImageControlTransformerConfig controlConfig(const zimage::ZImageTransformerConfig& base) {
    zimage::ZImageControlTransformerConfig c;
    c.inChannels = base.inChannels;
    c.dim = base.dim;
    c.nLayers = base.nLayers;
    c.nRefinerLayers = base.nRefinerLayers;
    c.nHeads = base.nHeads;
    c.nKVHeads = base.nKVHeads;
    c.normEps = base.normEps;
    c.qkNorm = base.qkNorm;
    c.capFeatDim = base.capFeatDim;
    c.ropeTheta = base.ropeTheta;
    c.tScale = base.tScale;
    c.axesDims = base.axesDims;
    c.axesLens = base.axesLens;
    return c;
}

}  // namespace

TinyConfigs tinyControlConfigs() {
    TinyConfigs configs;
    configs.transformer["n_layers"] = 29;
    configs.transformer["n_refiner_layers"] = 2;
    configs.vae["block_out_channels"] = {8, 8, 8, 8};
    configs.vae["norm_num_groups"] = 4;
    configs.vae["mid_block_add_attention"] = false;
    configs.textEncoder["vocab_size"] = 706;  // the test tokenizer's ids reach 705
    return configs;
}

TinyControlSnapshot writeTinyControlSnapshot(const fs::path& snapshot, const fs::path& extras) {
    using namespace zimage;
    auto configs = tinyControlConfigs();
    configs.write(snapshot);

    // Base transformer, under the checkpoint's names, with its two pad tokens.
    auto transformerConfig = ZImageTransformerConfig::decode(configs.transformer);
    ZImageTransformer2DModel transformer(transformerConfig);
    Weights transformerWeights;
    for (auto& [path, tensor] : seededParameters(transformer, 1)) {
        auto name = path;
        if (path.starts_with("capEmbedNorm.")) name = "cap_embedder.0." + path.substr(13);
        if (path.starts_with("capEmbedLinear.")) name = "cap_embedder.1." + path.substr(15);
        transformerWeights.emplace(name, tensor);
    }
    int dim = int(transformerConfig.dim);
    transformerWeights.emplace("x_pad_token", mx::astype(0.1f * mx::random::normal({1, dim}, mx::random::key(2)), mx::bfloat16));
    transformerWeights.emplace("cap_pad_token", mx::astype(0.1f * mx::random::normal({1, dim}, mx::random::key(3)), mx::bfloat16));
    writeComponent(snapshot, ZImageFiles::transformerIndex, ZImageFiles::transformerWeights.front(), transformerWeights);

    // VAE: convolution kernels stored [out, in, kh, kw].
    auto vaeConfig = ZImageVAEConfig::decode(configs.vae);
    AutoencoderKL vae(VAEConfig{.inChannels = int(vaeConfig.inChannels), .outChannels = int(vaeConfig.outChannels),
                                .latentChannels = int(vaeConfig.latentChannels),
                                .scalingFactor = vaeConfig.scalingFactor, .shiftFactor = vaeConfig.shiftFactor,
                                .blockOutChannels = std::vector<int>(vaeConfig.blockOutChannels.begin(),
                                                                     vaeConfig.blockOutChannels.end()),
                                .layersPerBlock = int(vaeConfig.layersPerBlock),
                                .normNumGroups = int(vaeConfig.normNumGroups), .sampleSize = int(vaeConfig.sampleSize),
                                .midBlockAddAttention = vaeConfig.midBlockAddAttention});
    Weights vaeWeights;
    for (auto& [path, tensor] : seededParameters(vae, 4))
        vaeWeights.emplace(path, tensor.ndim() == 4 ? mx::transpose(tensor, {0, 3, 1, 2}) : tensor);
    writeComponent(snapshot, "", ZImageFiles::vaeWeights.front(), vaeWeights);

    // Text encoder: the checkpoint keeps its layers under "model.".
    auto te = ZImageTextEncoderConfig::decode(configs.textEncoder);
    QwenTextEncoder textEncoder(QwenTextEncoderConfiguration{
        .vocabSize = int(te.vocabSize), .hiddenSize = int(te.hiddenSize), .numHiddenLayers = int(te.numHiddenLayers),
        .numAttentionHeads = int(te.numAttentionHeads), .numKeyValueHeads = int(te.numKeyValueHeads),
        .intermediateSize = int(te.intermediateSize), .ropeTheta = te.ropeTheta,
        .maxPositionEmbeddings = int(te.maxPositionEmbeddings), .rmsNormEps = te.rmsNormEps, .promptDropIndex = 0,
        .headDim = int(te.headDim)});
    Weights textWeights;
    for (auto& [path, tensor] : seededParameters(textEncoder, 5))
        textWeights.emplace(path.starts_with("encoder.") ? "model." + path.substr(8) : path, tensor);
    writeComponent(snapshot, ZImageFiles::textEncoderIndex, ZImageFiles::textEncoderWeights.front(), textWeights);

    fs::create_directories(snapshot / "tokenizer");
    for (const auto* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(dataPath(std::string("tokenizer/bpe/") + file), snapshot / "tokenizer" / file,
                      fs::copy_options::overwrite_existing);

    TinyControlSnapshot written{snapshot, extras / "controlnet.safetensors", extras / "style.safetensors"};

    // The control network: every control tensor of a control transformer.
    ZImageControlTransformer2DModel control(controlConfig(transformerConfig));
    Weights controlWeights;
    for (auto& [path, tensor] : seededParameters(control, 6))
        if (path.starts_with("control_")) controlWeights.emplace(path, tensor);
    writeSafeTensors(written.controlnet, controlWeights);

    // A rank-2 style adapter on the query projections of the first two layers.
    Weights lora;
    auto key = mx::random::key(7);
    for (int layer = 0; layer < 2; ++layer) {
        auto base = "layers." + std::to_string(layer) + ".attention.to_q";
        auto [k1, k2] = mx::random::split(key);
        key = k2;
        auto [down, up] = mx::random::split(k1);
        lora.emplace(base + ".lora_down.weight", mx::astype(0.3f * mx::random::normal({2, dim}, down), mx::bfloat16));
        lora.emplace(base + ".lora_up.weight", mx::astype(0.3f * mx::random::normal({dim, 2}, up), mx::bfloat16));
    }
    writeSafeTensors(written.lora, lora);
    return written;
}

fs::path hubCacheSnapshotFolder(const fs::path& cache, const std::string& modelId) {
    auto slash = modelId.find('/');
    auto folder = "models--" + modelId.substr(0, slash) + "--" + modelId.substr(slash + 1);
    return cache / folder / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
}

}  // namespace quorvane::testing
