#pragma once

namespace zimage {

/// Hyper-parameters of the Qwen decoder that serves as text encoder and, for
/// prompt enhancement, as language model. Filled from "text_encoder/config.json".
struct QwenTextEncoderConfiguration {
    int vocabSize;
    int hiddenSize;
    int numHiddenLayers;
    int numAttentionHeads;
    /// Key/value heads of the grouped-query attention; divides numAttentionHeads.
    int numKeyValueHeads;
    int intermediateSize;
    float ropeTheta;
    /// Kept from the checkpoint's configuration; no computation reads it.
    int maxPositionEmbeddings;
    float rmsNormEps;
    /// Leading tokens that `QwenTextEncoder::encode` drops.
    int promptDropIndex;
    /// Features per attention head; not derived from hiddenSize.
    int headDim;

    bool operator==(const QwenTextEncoderConfiguration&) const = default;
};

}  // namespace zimage
