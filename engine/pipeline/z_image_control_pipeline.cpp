/*
 * Manages the memory and structure of the control transformer: building it, dropping it, and
 * silencing its control network in place. The parts live in the inherited ControlPipelineState,
 * and the shared transformer pointer is what unloading and clearing act on. Unloading discards the
 * whole network together with its style adapter; clearing keeps the base layers and replaces the
 * control layers' parameters with zeros. Both release packed weights first, while the layers can
 * still be reached. No lock is taken here, so these calls must not overlap with each other or with
 * a running request.
 */
#include "engine/pipeline/z_image_control_pipeline.h"

#include <malloc.h>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "kit/base/system_memory.h"
#include "kit/nn/packed_weights.h"
#include "kit/nn/quantized_linear.h"

namespace zimage {

uint64_t systemFreeMemory() { return kit::availableMemory(); }

// The tensor library's cache is emptied first, so that any blocks it hands to the C heap can be
// trimmed as well.
void giveFreedMemoryBack() {
    mx::clear_cache();
    // The C library keeps freed blocks in its heaps for later allocations; a
    // network's worth of them goes back to the system here.
    ::malloc_trim(0);
}

const std::vector<int64_t> ZImageControlPipeline::controlLayersPlaces = {0,  2,  4,  6,  8,  10, 12, 14,
                                                                         16, 18, 20, 22, 24, 26, 28};
const std::vector<int64_t> ZImageControlPipeline::controlRefinerLayersPlaces = {0, 1};

// An empty probe is replaced by systemFreeMemory, so getAvailableMemory does not call an empty
// std::function, which would throw.
ZImageControlPipeline::ZImageControlPipeline(kit::log::Logger logger, std::shared_ptr<kit::hub::HubApi> hubApi,
                                             AvailableMemoryProbe availableMemoryProbe)
    : ControlPipelineState{.logger = std::move(logger), .hubApi = std::move(hubApi)},
      availableMemoryProbe_(availableMemoryProbe ? std::move(availableMemoryProbe)
                                                 : AvailableMemoryProbe(systemFreeMemory)) {}

ZImageControlPipeline::~ZImageControlPipeline() = default;

QwenTokenizer ZImageControlPipeline::loadTokenizer(const std::filesystem::path& snapshot) const {
    return QwenTokenizer::load(snapshot / "tokenizer");
}

// Base fields are copied unchanged, and the control layout comes from this class's constants. The
// result holds no checkpoint values yet; they must be loaded before it is of use.
std::shared_ptr<ZImageControlTransformer2DModel> ZImageControlPipeline::loadControlTransformer(
    const std::filesystem::path& /*snapshot*/, const ZImageTransformerConfig& config) const {
    ZImageControlTransformerConfig control{
        .inChannels = config.inChannels,
        .dim = config.dim,
        .nLayers = config.nLayers,
        .nRefinerLayers = config.nRefinerLayers,
        .nHeads = config.nHeads,
        .nKVHeads = config.nKVHeads,
        .normEps = config.normEps,
        .qkNorm = config.qkNorm,
        .capFeatDim = config.capFeatDim,
        .ropeTheta = config.ropeTheta,
        .tScale = config.tScale,
        .axesDims = config.axesDims,
        .axesLens = config.axesLens,
        .controlLayersPlaces = controlLayersPlaces,
        .controlRefinerLayersPlaces = controlRefinerLayersPlaces,
        .controlInDim = controlInDim,
        .addControlNoiseRefiner = true,
    };
    return std::make_shared<ZImageControlTransformer2DModel>(std::move(control));
}

void ZImageControlPipeline::unloadTransformer() {
    // Must run before the reset, which gives up the pointer needed to reach the layers.
    if (transformer) kit::nn::releasePackedWeights(*transformer);
    transformer.reset();
    // The adapter was applied to the transformer just dropped, so its record goes too; otherwise
    // hasLoRALoaded would report an adapter that no longer acts on anything.
    currentLoRA.reset();
    currentLoRAConfig.reset();
    // Comes after the references are dropped, since memory still in use cannot be returned.
    // Another holder of the transformer pointer would keep its weights alive.
    giveFreedMemoryBack();
    logger.info("Transformer unloaded for memory optimization");
}

uint64_t ZImageControlPipeline::getAvailableMemory() const { return availableMemoryProbe_(); }

// Control-network clearing.

namespace {

/// Zeroes a linear layer: its weight and bias, and for a quantized layer the
/// scales and offsets its dequantization reads, so it yields exactly zero. The
/// zeros are views of one element, so the layer gives its memory back.
void zeroLinear(kit::nn::Linear& layer) {
    layer.weight = kit::nn::zerosView(layer.weight);
    if (layer.bias) layer.bias = kit::nn::zerosView(*layer.bias);
    if (auto* quantized = dynamic_cast<kit::nn::QuantizedLinear*>(&layer)) {
        quantized->scales = kit::nn::zerosView(quantized->scales);
        // Dequantization computes code · scale + offset, so zero codes alone are not enough: with
        // an offset of −0.3 they would still yield −0.3.
        if (quantized->biases) quantized->biases = kit::nn::zerosView(*quantized->biases);
    }
}

// Accepts an absent layer, so callers can pass optional projections without testing them; the
// reference overload does the work.
void zeroLinear(const std::shared_ptr<kit::nn::Linear>& layer) {
    if (layer) zeroLinear(*layer);
}

void zeroNorm(const std::shared_ptr<kit::nn::RMSNorm>& norm) {
    if (norm) norm->weight = kit::nn::zerosView(norm->weight);
}

}  // namespace

// Attention and feed-forward must be present, as they are dereferenced unchecked, while absent
// norms are skipped. The two lists are tested for emptiness because front() on an empty one is
// undefined, and only their first entry is zeroed.
void ZImageControlPipeline::zeroOutControlTransformerBlock(ZImageControlTransformerBlock& block) {
    auto& attention = *block.attention;
    zeroLinear(attention.toQ);
    zeroLinear(attention.toK);
    zeroLinear(attention.toV);
    if (!attention.toOut.empty()) zeroLinear(attention.toOut.front());
    zeroNorm(attention.normQ);
    zeroNorm(attention.normK);
    if (!block.adaLNModulation.empty()) zeroLinear(block.adaLNModulation.front());
    zeroNorm(block.attentionNorm1);
    zeroNorm(block.ffnNorm1);
    zeroNorm(block.attentionNorm2);
    zeroNorm(block.ffnNorm2);
    zeroLinear(block.feedForward->w1);
    zeroLinear(block.feedForward->w2);
    zeroLinear(block.feedForward->w3);
    zeroLinear(block.beforeProj);
    zeroLinear(block.afterProj);
}

// Does nothing without a transformer. The layers stay in place with their shapes, so the network
// can still run and later take new control weights.
void ZImageControlPipeline::clearControlnetWeights() {
    if (!transformer) return;
    logger.info("Clearing controlnet weights to free memory...");
    for (auto& [key, layer] : transformer->controlAllXEmbedder) {
        // Packed forms are separate copies of the weights; zeroing the parameters alone would
        // leave that memory held.
        if (layer) kit::nn::releasePackedWeights(*layer);
        zeroLinear(layer);
    }
    // Unlike the embedders above, the blocks are dereferenced without a null test, so each entry
    // must exist.
    for (auto& block : transformer->controlNoiseRefiner) {
        kit::nn::releasePackedWeights(*block);
        zeroOutControlTransformerBlock(*block);
    }
    for (auto& block : transformer->controlLayers) {
        kit::nn::releasePackedWeights(*block);
        zeroOutControlTransformerBlock(*block);
    }
    // Runs once all layers have let go of their old tensors, so that the buffers they leave in the
    // cache are released too.
    mx::clear_cache();
    logger.info("Controlnet weights cleared");
}

}  // namespace zimage
