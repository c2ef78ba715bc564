#pragma once
// The four configurations of a model snapshot, read strictly from their JSON files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zimage {

/// "transformer/config.json"; every key required.
struct ZImageTransformerConfig {
    int64_t inChannels = 0;         // "in_channels"
    int64_t dim = 0;                // "dim"
    int64_t nLayers = 0;            // "n_layers"
    int64_t nRefinerLayers = 0;     // "n_refiner_layers"
    int64_t nHeads = 0;             // "n_heads"
    int64_t nKVHeads = 0;           // "n_kv_heads"
    float normEps = 0;              // "norm_eps"
    bool qkNorm = false;            // "qk_norm"
    int64_t capFeatDim = 0;         // "cap_feat_dim"
    float ropeTheta = 0;            // "rope_theta"
    float tScale = 0;               // "t_scale"
    std::vector<int64_t> axesDims;  // "axes_dims"
    std::vector<int64_t> axesLens;  // "axes_lens"

    static ZImageTransformerConfig decode(const nlohmann::json& json);
    bool operator==(const ZImageTransformerConfig&) const = default;
};

/// "vae/config.json".
struct ZImageVAEConfig {
    std::vector<int64_t> blockOutChannels;  // "block_out_channels"
    int64_t latentChannels = 0;             // "latent_channels"
    float scalingFactor = 0;                // "scaling_factor"
    float shiftFactor = 0;                  // "shift_factor"
    int64_t sampleSize = 0;                 // "sample_size"
    int64_t inChannels = 0;                 // "in_channels"
    int64_t outChannels = 0;                // "out_channels"
    int64_t layersPerBlock = 0;             // "layers_per_block"
    int64_t normNumGroups = 0;              // "norm_num_groups"
    bool midBlockAddAttention = false;      // "mid_block_add_attention"
    std::optional<bool> usePostQuantConv;   // "use_post_quant_conv", optional and unused
    std::optional<bool> useQuantConv;       // "use_quant_conv", optional and unused

    /// 2^(n−1) for n = blockOutChannels.size(), at least 1; 1 once n ≥ 64.
    /// Image sizes divided by it give latent sizes.
    int64_t latentDivisor() const;
    int64_t vaeScaleFactor() const { return latentDivisor(); }

    static ZImageVAEConfig decode(const nlohmann::json& json);
    bool operator==(const ZImageVAEConfig&) const = default;
};

/// "scheduler/scheduler_config.json".
struct ZImageSchedulerConfig {
    int64_t numTrainTimesteps = 0;           // "num_train_timesteps"
    float shift = 0;                         // "shift"
    bool useDynamicShifting = false;         // "use_dynamic_shifting"
    std::optional<float> baseShift;          // "base_shift"
    std::optional<float> maxShift;           // "max_shift"
    std::optional<int64_t> baseImageSeqLen;  // "base_image_seq_len"
    std::optional<int64_t> maxImageSeqLen;   // "max_image_seq_len"

    /// The sequence lengths a dynamic shift is interpolated between, when the file names none.
    int64_t baseSequenceLength() const { return baseImageSeqLen.value_or(256); }
    int64_t maxSequenceLength() const { return maxImageSeqLen.value_or(4096); }

    static ZImageSchedulerConfig decode(const nlohmann::json& json);
    bool operator==(const ZImageSchedulerConfig&) const = default;
};

/// "text_encoder/config.json"; every key required.
struct ZImageTextEncoderConfig {
    int64_t hiddenSize = 0;             // "hidden_size"
    int64_t numHiddenLayers = 0;        // "num_hidden_layers"
    int64_t numAttentionHeads = 0;      // "num_attention_heads"
    int64_t numKeyValueHeads = 0;       // "num_key_value_heads"
    int64_t intermediateSize = 0;       // "intermediate_size"
    int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings"
    float ropeTheta = 0;                // "rope_theta"
    int64_t vocabSize = 0;              // "vocab_size"
    float rmsNormEps = 0;               // "rms_norm_eps"
    int64_t headDim = 0;                // "head_dim"

    static ZImageTextEncoderConfig decode(const nlohmann::json& json);
    bool operator==(const ZImageTextEncoderConfig&) const = default;
};

struct ZImageModelConfigs {
    ZImageTransformerConfig transformer;
    ZImageVAEConfig vae;
    ZImageSchedulerConfig scheduler;
    ZImageTextEncoderConfig textEncoder;

    /// Reads the transformer, VAE, scheduler and text-encoder configurations,
    /// in that order, from a snapshot folder. The first failure ends the load
    /// (FileReadError, or JSONDecodingError whose text starts with the file's
    /// name inside the snapshot, "vae/config.json: …"); nothing is cached.
    static ZImageModelConfigs load(const std::filesystem::path& snapshot);

    /// Throws JSONDecodingError, naming the transformer's file and key, unless
    /// the networks fit together for a generation: the text encoder's width is
    /// the transformer's caption width, the VAE's latent channels its input channels.
    void checkNetworksFit() const;
};

}  // namespace zimage
