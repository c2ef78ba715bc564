#include "tests/support/golden_snapshot.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/support/z_image_files.h"
#include "tests/support/golden_weights.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace quorvane::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

std::string dataPath(const std::string& relative) { return std::string(QUORVANE_TEST_DATA) + "/" + relative; }

std::string checkpointName(const std::string& path) {
    if (path.starts_with("capEmbedNorm.")) return "cap_embedder.0." + path.substr(13);
    if (path.starts_with("capEmbedLinear.")) return "cap_embedder.1." + path.substr(15);
    return path;
}

}  // namespace

GoldenSnapshot writeGoldenSnapshot(const fs::path& snapshot) {
    using namespace zimage;
    TinyConfigs configs;
    // The golden autoencoder of scripts/make_vae_golden.py.
    configs.vae["block_out_channels"] = {8, 16, 16};
    configs.vae["latent_channels"] = 4;
    configs.vae["layers_per_block"] = 1;
    configs.vae["norm_num_groups"] = 4;
    configs.vae["sample_size"] = 32;
    configs.write(snapshot);

    GoldenSnapshot written;
    ZImageTransformer2DModel model(ZImageTransformerConfig::decode(configs.transformer));
    fillGoldenWeights(model);
    for (auto& [path, tensor] : model.parameterMap()) written.transformer.emplace(checkpointName(path), tensor);
    int dim = int(model.configuration().dim);
    written.transformer.emplace("x_pad_token", goldenImagePadToken(dim));
    written.transformer.emplace("cap_pad_token", goldenCaptionPadToken(dim));

    writeShardedTensors(snapshot, written.transformer, ZImageFiles::transformerWeights, ZImageFiles::transformerIndex);

    // The golden text encoder of scripts/make_text_encoder_goldens.py.
    std::ifstream textConfig(dataPath("text_encoder/qwen3_tiny_config.json"));
    auto textEncoderConfig = nlohmann::json::parse(textConfig);
    textEncoderConfig.erase("_generated_by");
    writeText(snapshot / ZImageFiles::textEncoderConfig, textEncoderConfig.dump(2));
    auto textEncoder = mx::load_safetensors(dataPath("text_encoder/qwen3_tiny.safetensors")).first;
    written.textEncoder.insert(textEncoder.begin(), textEncoder.end());
    writeShardedTensors(snapshot, written.textEncoder, ZImageFiles::textEncoderWeights, ZImageFiles::textEncoderIndex);

    auto [vae, metadata] = mx::load_safetensors(dataPath("vae/tiny_vae.safetensors"));
    written.vae.insert(vae.begin(), vae.end());
    writeSafeTensors(snapshot / ZImageFiles::vaeWeights.front(), written.vae);

    fs::create_directories(snapshot / "tokenizer");
    for (const auto* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(dataPath(std::string("tokenizer/bpe/") + file), snapshot / "tokenizer" / file);
    return written;
}

zimage::VAEConfig vaeConfig(const zimage::ZImageVAEConfig& c) { return zimage::PipelineConfigurations::vae(c); }

zimage::QwenTextEncoderConfiguration textEncoderConfiguration(const zimage::ZImageTextEncoderConfig& c) {
    return zimage::PipelineConfigurations::textEncoder(c);
}

}  // namespace quorvane::testing
