#include "engine/pipeline/z_image_control_pipeline.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "kit/nn/quantized_linear.h"

namespace zimage {

uint64_t freeMemoryFromMeminfo(std::string_view meminfo, uint64_t pageSize) {
    constexpr std::string_view key = "MemFree:";
    size_t at = 0;
    while (at < meminfo.size()) {
        size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos) end = meminfo.size();
        auto line = meminfo.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        // "MemFree:   123456 kB"
        auto rest = line.substr(key.size());
        auto digits = rest.find_first_not_of(' ');
        if (digits == std::string_view::npos) return 0;
        uint64_t kibibytes = 0;
        auto [ptr, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), kibibytes);
        if (ec != std::errc() || ptr == rest.data() + digits) return 0;
        std::string_view unit(ptr, rest.data() + rest.size() - ptr);
        if (unit.find("kB") == std::string_view::npos) return 0;
        uint64_t bytes = kibibytes * 1024;
        return pageSize == 0 ? bytes : bytes - bytes % pageSize;
    }
    return 0;
}

uint64_t systemFreeMemory() {
    std::ifstream in("/proc/meminfo");
    if (!in) return 0;
    std::stringstream text;
    text << in.rdbuf();
    long pageSize = sysconf(_SC_PAGESIZE);
    return freeMemoryFromMeminfo(text.str(), pageSize > 0 ? static_cast<uint64_t>(pageSize) : 0);
}

const std::vector<int64_t> ZImageControlPipeline::controlLayersPlaces = {0,  2,  4,  6,  8,  10, 12, 14,
                                                                         16, 18, 20, 22, 24, 26, 28};
const std::vector<int64_t> ZImageControlPipeline::controlRefinerLayersPlaces = {0, 1};

ZImageControlPipeline::ZImageControlPipeline(kit::log::Logger logger, std::shared_ptr<kit::hub::HubApi> hubApi,
                                             AvailableMemoryProbe availableMemoryProbe)
    : ControlPipelineState{.logger = std::move(logger), .hubApi = std::move(hubApi)},
      availableMemoryProbe_(availableMemoryProbe ? std::move(availableMemoryProbe)
                                                 : AvailableMemoryProbe(systemFreeMemory)) {}

ZImageControlPipeline::~ZImageControlPipeline() = default;

QwenTokenizer ZImageControlPipeline::loadTokenizer(const std::filesystem::path& snapshot) const {
    return QwenTokenizer::load(snapshot / "tokenizer");
}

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
    transformer.reset();
    currentLoRA.reset();
    currentLoRAConfig.reset();
    mx::clear_cache();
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
        if (quantized->biases) quantized->biases = kit::nn::zerosView(*quantized->biases);
    }
}

void zeroLinear(const std::shared_ptr<kit::nn::Linear>& layer) {
    if (layer) zeroLinear(*layer);
}

void zeroNorm(const std::shared_ptr<kit::nn::RMSNorm>& norm) {
    if (norm) norm->weight = kit::nn::zerosView(norm->weight);
}

}  // namespace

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

void ZImageControlPipeline::clearControlnetWeights() {
    if (!transformer) return;
    logger.info("Clearing controlnet weights to free memory...");
    for (auto& [key, layer] : transformer->controlAllXEmbedder) zeroLinear(layer);
    for (auto& block : transformer->controlNoiseRefiner) zeroOutControlTransformerBlock(*block);
    for (auto& block : transformer->controlLayers) zeroOutControlTransformerBlock(*block);
    mx::clear_cache();
    logger.info("Controlnet weights cleared");
}

}  // namespace zimage
