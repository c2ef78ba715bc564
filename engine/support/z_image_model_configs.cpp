/*
 * Decodes the four JSON configurations of a snapshot into plain structs and refuses values a
 * network could not be built from. load goes through loadConfig, which opens one file and hands
 * its tree to the decode of the matching struct. A decode first reads single keys against the
 * ranges below, then compares fields with each other; divisions there rely on the ranges having
 * kept the divisors above zero. checkNetworksFit is a separate step for the caller, comparing
 * fields across files once load has filled them.
 */
#include "engine/support/z_image_model_configs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/support/json_decoding.h"
#include "engine/support/z_image_files.h"

namespace zimage {

using namespace json;

namespace {

// Bounds no real model comes near (the largest has 36 layers, 3,840-wide blocks,
// a 151,936-token vocabulary and rotary tables of 1,536 positions). A file past
// them is corrupt or hostile: building its network would take all the memory or
// time there is, or divide by zero.
constexpr IntRange layers{1, 1024};
constexpr IntRange extraLayers{0, 1024};  // refiner blocks; a VAE level's layers beyond the first
constexpr IntRange width{1, 1 << 16};     // channels, features, heads, groups
constexpr IntRange vocabulary{1, 1 << 24};
constexpr IntRange positions{1, 1 << 14};  // a rotary table's length
// Bounds the number of entries in a list, not their values: with at most 16 levels, a decoded VAE
// has a latentDivisor of at most 2^15 = 32768.
constexpr IntRange axes{1, 16};            // rotary axes; a VAE's resolution levels
constexpr IntRange timesteps{1, 1 << 24};

}  // namespace

// Reads the keys, then checks that heads and rotary axes agree. The default model passes: 3840
// wide with 30 heads gives 128 per head, and its axes of 32, 48 and 48 add up to 128.
ZImageTransformerConfig ZImageTransformerConfig::decode(const nlohmann::json& j) {
    object(j, "transformer configuration");
    ZImageTransformerConfig c;
    c.inChannels = requiredInt(j, "in_channels", width);
    c.dim = requiredInt(j, "dim", width);
    c.nLayers = requiredInt(j, "n_layers", layers);
    c.nRefinerLayers = requiredInt(j, "n_refiner_layers", extraLayers);
    c.nHeads = requiredInt(j, "n_heads", width);
    c.nKVHeads = requiredInt(j, "n_kv_heads", width);
    c.normEps = asFloat32("norm_eps", requiredNonNegative(j, "norm_eps"));
    c.qkNorm = requiredBool(j, "qk_norm");
    c.capFeatDim = requiredInt(j, "cap_feat_dim", width);
    c.ropeTheta = asFloat32("rope_theta", requiredPositive(j, "rope_theta"));
    c.tScale = asFloat32("t_scale", requiredDouble(j, "t_scale"));
    c.axesDims = requiredIntList(j, "axes_dims", width, axes);
    c.axesLens = requiredIntList(j, "axes_lens", positions, axes);
    // The rotary embedding turns pairs of each head's features, axis by axis.
    if (c.dim % c.nHeads != 0)
        throw JSONDecodingError(fmt::format("key 'n_heads': {} heads do not divide width {}", c.nHeads, c.dim));
    if (c.axesLens.size() != c.axesDims.size())
        throw JSONDecodingError(
            fmt::format("key 'axes_lens': {} lengths for {} rotary axes", c.axesLens.size(), c.axesDims.size()));
    // The sum cannot overflow: the ranges allow at most 16 axes of 65536, 1048576 in all.
    int64_t rotaryWidth = 0;
    for (int64_t d : c.axesDims) {
        // Features are turned in pairs, so an odd axis is refused by itself: 31 and 33 would add
        // up to an even 64 and could slip past the sum check below.
        if (d % 2 != 0) throw JSONDecodingError(fmt::format("key 'axes_dims': a rotary axis of odd width {}", d));
        rotaryWidth += d;
    }
    // The axes must use up the head's width exactly: 32, 48 and 46 total 126 and are refused for
    // heads 128 wide.
    if (rotaryWidth != c.dim / c.nHeads)
        throw JSONDecodingError(fmt::format("key 'axes_dims': rotary axes {} wide in all, heads {} wide", rotaryWidth,
                                            c.dim / c.nHeads));
    return c;
}

ZImageVAEConfig ZImageVAEConfig::decode(const nlohmann::json& j) {
    object(j, "VAE configuration");
    ZImageVAEConfig c;
    c.blockOutChannels = requiredIntList(j, "block_out_channels", width, axes);
    c.latentChannels = requiredInt(j, "latent_channels", width);
    c.scalingFactor = asFloat32("scaling_factor", requiredPositive(j, "scaling_factor"));
    c.shiftFactor = asFloat32("shift_factor", requiredDouble(j, "shift_factor"));
    c.sampleSize = requiredInt(j, "sample_size");
    c.inChannels = requiredInt(j, "in_channels", width);
    c.outChannels = requiredInt(j, "out_channels", width);
    c.layersPerBlock = requiredInt(j, "layers_per_block", extraLayers);
    c.normNumGroups = requiredInt(j, "norm_num_groups", width);
    c.midBlockAddAttention = requiredBool(j, "mid_block_add_attention");
    c.usePostQuantConv = optionalBool(j, "use_post_quant_conv");
    c.useQuantConv = optionalBool(j, "use_quant_conv");
    // Group normalisation splits a level's channels into equal groups. With 32 groups, levels of
    // 128, 256 and 512 pass; with 48, the level of 128 fails because 128 % 48 is 32.
    for (int64_t channels : c.blockOutChannels)
        if (channels % c.normNumGroups != 0)
            throw JSONDecodingError(fmt::format("key 'norm_num_groups': {} groups do not divide {} channels",
                                                c.normNumGroups, channels));
    return c;
}

// Each level after the first doubles the divisor: four levels give 1 << 3 = 8, so an image side of
// 1024 becomes 128 in the latent. The guard matters for structs filled without decode, where an
// empty list would wrap n - 1 around and a huge one would shift out of range.
int64_t ZImageVAEConfig::latentDivisor() const {
    size_t n = blockOutChannels.size();
    if (n <= 1 || n >= 64) return 1;
    return int64_t(1) << (n - 1);
}

ZImageSchedulerConfig ZImageSchedulerConfig::decode(const nlohmann::json& j) {
    object(j, "scheduler configuration");
    ZImageSchedulerConfig c;
    c.numTrainTimesteps = requiredInt(j, "num_train_timesteps", timesteps);
    // The sign test further down works on this float32 value and is written as !(shift > 0), so
    // NaN would be refused too.
    c.shift = asFloat32("shift", requiredDouble(j, "shift"));
    c.useDynamicShifting = requiredBool(j, "use_dynamic_shifting");
    if (auto v = optionalDouble(j, "base_shift")) c.baseShift = asFloat32("base_shift", *v);
    if (auto v = optionalDouble(j, "max_shift")) c.maxShift = asFloat32("max_shift", *v);
    // An absent key leaves the accessor's default in force for the comparison below. With dynamic
    // shifting on, a file giving only base_image_seq_len 4096 is refused, since the other length
    // defaults to 4096; with it off, the two are not compared.
    c.baseImageSeqLen = optionalInt(j, "base_image_seq_len");
    c.maxImageSeqLen = optionalInt(j, "max_image_seq_len");
    // The shift of the noise levels is a ratio: at zero or below there is no schedule.
    if (!(c.shift > 0))
        throw JSONDecodingError(fmt::format("key 'shift': expected a positive number, found {}", c.shift));
    // A dynamic shift is interpolated between the two lengths: they must differ.
    if (c.useDynamicShifting && c.baseSequenceLength() >= c.maxSequenceLength())
        throw JSONDecodingError(fmt::format("key 'max_image_seq_len': {} is not above base_image_seq_len {}",
                                            c.maxSequenceLength(), c.baseSequenceLength()));
    return c;
}

ZImageTextEncoderConfig ZImageTextEncoderConfig::decode(const nlohmann::json& j) {
    object(j, "text encoder configuration");
    ZImageTextEncoderConfig c;
    c.hiddenSize = requiredInt(j, "hidden_size", width);
    c.numHiddenLayers = requiredInt(j, "num_hidden_layers", layers);
    c.numAttentionHeads = requiredInt(j, "num_attention_heads", width);
    c.numKeyValueHeads = requiredInt(j, "num_key_value_heads", width);
    c.intermediateSize = requiredInt(j, "intermediate_size", width);
    c.maxPositionEmbeddings = requiredInt(j, "max_position_embeddings");
    c.ropeTheta = asFloat32("rope_theta", requiredPositive(j, "rope_theta"));
    c.vocabSize = requiredInt(j, "vocab_size", vocabulary);
    c.rmsNormEps = asFloat32("rms_norm_eps", requiredNonNegative(j, "rms_norm_eps"));
    // Read from its own key, not derived: nothing here compares it with hidden_size /
    // num_attention_heads.
    c.headDim = requiredInt(j, "head_dim", width);
    // Key/value heads are shared by equal groups of attention heads: 32 heads over 8 key/value
    // heads make groups of 4.
    if (c.numAttentionHeads % c.numKeyValueHeads != 0)
        throw JSONDecodingError(fmt::format("key 'num_key_value_heads': {} key/value heads do not divide {} heads",
                                            c.numKeyValueHeads, c.numAttentionHeads));
    if (c.headDim % 2 != 0)
        throw JSONDecodingError(fmt::format("key 'head_dim': rotary embedding needs an even width, not {}", c.headDim));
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

// Each file is checked by itself here. Whether the networks match is left to checkNetworksFit,
// which load does not call.
ZImageModelConfigs ZImageModelConfigs::load(const std::filesystem::path& snapshot) {
    ZImageModelConfigs configs;
    configs.transformer = loadConfig<ZImageTransformerConfig>(snapshot, ZImageFiles::transformerConfig);
    configs.vae = loadConfig<ZImageVAEConfig>(snapshot, ZImageFiles::vaeConfig);
    configs.scheduler = loadConfig<ZImageSchedulerConfig>(snapshot, ZImageFiles::schedulerConfig);
    configs.textEncoder = loadConfig<ZImageTextEncoderConfig>(snapshot, ZImageFiles::textEncoderConfig);
    return configs;
}

// Covers the two places where one network's output width must equal another's input width. In the
// default model these are 2560 against 2560 caption features and 16 against 16 latent channels.
void ZImageModelConfigs::checkNetworksFit() const {
    if (transformer.capFeatDim != textEncoder.hiddenSize)
        throw JSONDecodingError(fmt::format("{}: key 'cap_feat_dim': {} caption features, but {} gives {}",
                                            ZImageFiles::transformerConfig, transformer.capFeatDim,
                                            ZImageFiles::textEncoderConfig, textEncoder.hiddenSize));
    if (transformer.inChannels != vae.latentChannels)
        throw JSONDecodingError(fmt::format("{}: key 'in_channels': {} latent channels, but {} has {}",
                                            ZImageFiles::transformerConfig, transformer.inChannels,
                                            ZImageFiles::vaeConfig, vae.latentChannels));
}

}  // namespace zimage
