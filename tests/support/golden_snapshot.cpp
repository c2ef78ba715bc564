/*
 * Builds a complete small model folder on disk and returns the tensors it wrote, so a test can
 * compare what a loader reads with what was stored. Transformer weights are computed from a
 * formula, while the text encoder, the autoencoder and the tokenizer come from the test data
 * folder. The configurations are written first, and the transformer is built from the same values,
 * so its tensor shapes agree with the file on disk. The two functions at the end convert the
 * snapshot's configuration types into those the networks take.
 */
#include "tests/support/golden_snapshot.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/support/z_image_files.h"
#include "tests/support/golden_weights.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace quorvane::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

std::string dataPath(const std::string& relative) { return std::string(QUORVANE_TEST_DATA) + "/" + relative; }

// Turns a module's parameter path into its checkpoint name: "capEmbedNorm.weight" becomes
// "cap_embedder.0.weight". The numbers 13 and 15 are the lengths of the prefixes, dot included;
// other paths are the same in both.
std::string checkpointName(const std::string& path) {
    if (path.starts_with("capEmbedNorm.")) return "cap_embedder.0." + path.substr(13);
    if (path.starts_with("capEmbedLinear.")) return "cap_embedder.1." + path.substr(15);
    return path;
}

/// Deals the tensors out over the shard files in name order and writes the index
/// beside them, naming each shard relative to the index's folder.
void writeSharded(const fs::path& snapshot, const std::map<std::string, mx::array>& tensors,
                  const std::vector<std::string>& files, const std::string& indexFile) {
    std::vector<std::map<std::string, mx::array>> shards(files.size());
    nlohmann::json weightMap = nlohmann::json::object();
    size_t i = 0;
    for (auto& [name, tensor] : tensors) {
        // Round robin: with three files, tensors 0, 3 and 6 land in the first. Neighbouring
        // tensors of one layer are thus split across files, and a loader has to follow the index
        // to find them. The file list must not be empty, as its size is the divisor.
        size_t shard = i++ % shards.size();
        shards[shard].emplace(name, tensor);
        weightMap[name] = fs::path(files[shard]).filename().string();
    }
    for (size_t s = 0; s < shards.size(); ++s) writeSafeTensors(snapshot / files[s], shards[s]);
    writeText(snapshot / indexFile, nlohmann::json{{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}}.dump(2));
}

}  // namespace

GoldenSnapshot writeGoldenSnapshot(const fs::path& snapshot) {
    using namespace zimage;
    TinyConfigs configs;
    // The golden autoencoder of scripts/make_vae_golden.py.
    configs.vae["block_out_channels"] = {8, 16, 16};
    // These sizes have to fit the tensors of tiny_vae.safetensors, which are written below without
    // being compared with the configuration.
    configs.vae["latent_channels"] = 4;
    configs.vae["layers_per_block"] = 1;
    configs.vae["norm_num_groups"] = 4;
    configs.vae["sample_size"] = 32;
    configs.write(snapshot);

    GoldenSnapshot written;
    ZImageTransformer2DModel model(ZImageTransformerConfig::decode(configs.transformer));
    fillGoldenWeights(model);
    // The map is keyed by checkpoint name from here on, so tests look tensors up by the names in
    // the files, not by module paths.
    for (auto& [path, tensor] : model.parameterMap()) written.transformer.emplace(checkpointName(path), tensor);
    int dim = int(model.configuration().dim);
    // The pad tokens must join the map before writeSharded, so that they reach both the shards and
    // the index.
    written.transformer.emplace("x_pad_token", goldenImagePadToken(dim));
    written.transformer.emplace("cap_pad_token", goldenCaptionPadToken(dim));

    writeSharded(snapshot, written.transformer, ZImageFiles::transformerWeights, ZImageFiles::transformerIndex);

    // The golden text encoder of scripts/make_text_encoder_goldens.py.
    std::ifstream textConfig(dataPath("text_encoder/qwen3_tiny_config.json"));
    // Parsing throws if the data file could not be opened, so a missing file stops the setup here.
    auto textEncoderConfig = nlohmann::json::parse(textConfig);
    // This key is dropped so that the written configuration does not carry it.
    textEncoderConfig.erase("_generated_by");
    writeText(snapshot / ZImageFiles::textEncoderConfig, textEncoderConfig.dump(2));
    auto textEncoder = mx::load_safetensors(dataPath("text_encoder/qwen3_tiny.safetensors")).first;
    written.textEncoder.insert(textEncoder.begin(), textEncoder.end());
    writeSharded(snapshot, written.textEncoder, ZImageFiles::textEncoderWeights, ZImageFiles::textEncoderIndex);

    auto [vae, metadata] = mx::load_safetensors(dataPath("vae/tiny_vae.safetensors"));
    written.vae.insert(vae.begin(), vae.end());
    // The autoencoder goes into a single file, so no index is written for it.
    writeSafeTensors(snapshot / ZImageFiles::vaeWeights.front(), written.vae);

    // copy_file neither creates folders nor overwrites an existing file: the folder is made first,
    // and a second call on the same snapshot throws.
    fs::create_directories(snapshot / "tokenizer");
    for (const auto* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(dataPath(std::string("tokenizer/bpe/") + file), snapshot / "tokenizer" / file);
    return written;
}

zimage::VAEConfig vaeConfig(const zimage::ZImageVAEConfig& c) {
    return zimage::VAEConfig{.inChannels = int(c.inChannels), .outChannels = int(c.outChannels),
                             .latentChannels = int(c.latentChannels), .scalingFactor = c.scalingFactor,
                             .shiftFactor = c.shiftFactor,
                             .blockOutChannels = std::vector<int>(c.blockOutChannels.begin(), c.blockOutChannels.end()),
                             .layersPerBlock = int(c.layersPerBlock), .normNumGroups = int(c.normNumGroups),
                             .sampleSize = int(c.sampleSize), .midBlockAddAttention = c.midBlockAddAttention};
}

// promptDropIndex has no source in the snapshot's configuration here and is fixed at 0; the other
// fields are carried over.
zimage::QwenTextEncoderConfiguration textEncoderConfiguration(const zimage::ZImageTextEncoderConfig& c) {
    return {.vocabSize = int(c.vocabSize), .hiddenSize = int(c.hiddenSize), .numHiddenLayers = int(c.numHiddenLayers),
            .numAttentionHeads = int(c.numAttentionHeads), .numKeyValueHeads = int(c.numKeyValueHeads),
            .intermediateSize = int(c.intermediateSize), .ropeTheta = c.ropeTheta,
            .maxPositionEmbeddings = int(c.maxPositionEmbeddings), .rmsNormEps = c.rmsNormEps, .promptDropIndex = 0,
            .headDim = int(c.headDim)};
}

}  // namespace quorvane::testing
