/*
 * Translates parsed model settings into the structs the networks take, and fixes the sampling
 * settings for prompt rewriting. Each function is a pure conversion that keeps no state and checks
 * no value, so a wrong setting passes straight through to the network built from it.
 */
#include "engine/pipeline/pipeline_configurations.h"

namespace zimage::PipelineConfigurations {

QwenTextEncoderConfiguration textEncoder(const ZImageTextEncoderConfig& c, int promptDropIndex) {
    return QwenTextEncoderConfiguration{
        .vocabSize = int(c.vocabSize),
        .hiddenSize = int(c.hiddenSize),
        .numHiddenLayers = int(c.numHiddenLayers),
        .numAttentionHeads = int(c.numAttentionHeads),
        .numKeyValueHeads = int(c.numKeyValueHeads),
        .intermediateSize = int(c.intermediateSize),
        .ropeTheta = c.ropeTheta,
        .maxPositionEmbeddings = int(c.maxPositionEmbeddings),
        .rmsNormEps = c.rmsNormEps,
        .promptDropIndex = promptDropIndex,
        .headDim = int(c.headDim),
    };
}

VAEConfig vae(const ZImageVAEConfig& c) {
    return VAEConfig{
        .inChannels = int(c.inChannels),
        .outChannels = int(c.outChannels),
        .latentChannels = int(c.latentChannels),
        .scalingFactor = c.scalingFactor,
        .shiftFactor = c.shiftFactor,
        .blockOutChannels = std::vector<int>(c.blockOutChannels.begin(), c.blockOutChannels.end()),
        .layersPerBlock = int(c.layersPerBlock),
        .normNumGroups = int(c.normNumGroups),
        .sampleSize = int(c.sampleSize),
        .midBlockAddAttention = c.midBlockAddAttention,
    };
}

// Only the token budget varies between calls. It is narrowed to int without clamping, so the
// caller must pass a count that fits. The end token is listed among the stop tokens as well.
PromptEnhanceConfig promptEnhancement(int64_t maxTokens) {
    return PromptEnhanceConfig{.maxNewTokens = int(maxTokens),
                               .temperature = 0.7f,
                               .topP = 0.9f,
                               .repetitionPenalty = 1.05f,
                               .repetitionContextSize = 20,
                               .eosTokenId = 151645,
                               .stopTokenIds = {151645, 151643}};
}

}  // namespace zimage::PipelineConfigurations
