#include "engine/support/z_image_model_configs.h"

#include <nlohmann/json.hpp>

#include "engine/support/json_decoding.h"
#include "engine/support/z_image_files.h"

namespace zimage {

using namespace json;

ZImageTransformerConfig ZImageTransformerConfig::decode(const nlohmann::json& j) {
    object(j, "transformer configuration");
    ZImageTransformerConfig c;
    c.inChannels = requiredInt(j, "in_channels");
    c.dim = requiredInt(j, "dim");
    c.nLayers = requiredInt(j, "n_layers");
    c.nRefinerLayers = requiredInt(j, "n_refiner_layers");
    c.nHeads = requiredInt(j, "n_heads");
    c.nKVHeads = requiredInt(j, "n_kv_heads");
    c.normEps = float(requiredDouble(j, "norm_eps"));
    c.qkNorm = requiredBool(j, "qk_norm");
    c.capFeatDim = requiredInt(j, "cap_feat_dim");
    c.ropeTheta = float(requiredDouble(j, "rope_theta"));
    c.tScale = float(requiredDouble(j, "t_scale"));
    c.axesDims = requiredIntList(j, "axes_dims");
    c.axesLens = requiredIntList(j, "axes_lens");
    return c;
}

ZImageVAEConfig ZImageVAEConfig::decode(const nlohmann::json& j) {
    object(j, "VAE configuration");
    ZImageVAEConfig c;
    c.blockOutChannels = requiredIntList(j, "block_out_channels");
    c.latentChannels = requiredInt(j, "latent_channels");
    c.scalingFactor = float(requiredDouble(j, "scaling_factor"));
    c.shiftFactor = float(requiredDouble(j, "shift_factor"));
    c.sampleSize = requiredInt(j, "sample_size");
    c.inChannels = requiredInt(j, "in_channels");
    c.outChannels = requiredInt(j, "out_channels");
    c.layersPerBlock = requiredInt(j, "layers_per_block");
    c.normNumGroups = requiredInt(j, "norm_num_groups");
    c.midBlockAddAttention = requiredBool(j, "mid_block_add_attention");
    c.usePostQuantConv = optionalBool(j, "use_post_quant_conv");
    c.useQuantConv = optionalBool(j, "use_quant_conv");
    return c;
}

int64_t ZImageVAEConfig::latentDivisor() const {
    size_t n = blockOutChannels.size();
    if (n <= 1 || n >= 64) return 1;
    return int64_t(1) << (n - 1);
}

ZImageSchedulerConfig ZImageSchedulerConfig::decode(const nlohmann::json& j) {
    object(j, "scheduler configuration");
    ZImageSchedulerConfig c;
    c.numTrainTimesteps = requiredInt(j, "num_train_timesteps");
    c.shift = float(requiredDouble(j, "shift"));
    c.useDynamicShifting = requiredBool(j, "use_dynamic_shifting");
    if (auto v = optionalDouble(j, "base_shift")) c.baseShift = float(*v);
    if (auto v = optionalDouble(j, "max_shift")) c.maxShift = float(*v);
    c.baseImageSeqLen = optionalInt(j, "base_image_seq_len");
    c.maxImageSeqLen = optionalInt(j, "max_image_seq_len");
    return c;
}

ZImageTextEncoderConfig ZImageTextEncoderConfig::decode(const nlohmann::json& j) {
    object(j, "text encoder configuration");
    ZImageTextEncoderConfig c;
    c.hiddenSize = requiredInt(j, "hidden_size");
    c.numHiddenLayers = requiredInt(j, "num_hidden_layers");
    c.numAttentionHeads = requiredInt(j, "num_attention_heads");
    c.numKeyValueHeads = requiredInt(j, "num_key_value_heads");
    c.intermediateSize = requiredInt(j, "intermediate_size");
    c.maxPositionEmbeddings = requiredInt(j, "max_position_embeddings");
    c.ropeTheta = float(requiredDouble(j, "rope_theta"));
    c.vocabSize = requiredInt(j, "vocab_size");
    c.rmsNormEps = float(requiredDouble(j, "rms_norm_eps"));
    c.headDim = requiredInt(j, "head_dim");
    return c;
}

namespace {

/// One configuration file of the snapshot; a decoding failure names it as laid
/// out in the snapshot ("text_encoder/config.json: …").
template <class Config>
Config loadConfig(const std::filesystem::path& snapshot, const std::string& file) {
    return decodeFile(snapshot / file, file, [](const nlohmann::json& tree) { return Config::decode(tree); });
}

}  // namespace

ZImageModelConfigs ZImageModelConfigs::load(const std::filesystem::path& snapshot) {
    ZImageModelConfigs configs;
    configs.transformer = loadConfig<ZImageTransformerConfig>(snapshot, ZImageFiles::transformerConfig);
    configs.vae = loadConfig<ZImageVAEConfig>(snapshot, ZImageFiles::vaeConfig);
    configs.scheduler = loadConfig<ZImageSchedulerConfig>(snapshot, ZImageFiles::schedulerConfig);
    configs.textEncoder = loadConfig<ZImageTextEncoderConfig>(snapshot, ZImageFiles::textEncoderConfig);
    return configs;
}

}  // namespace zimage
