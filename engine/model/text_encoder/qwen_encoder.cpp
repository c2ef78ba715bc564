#include "engine/model/text_encoder/qwen_encoder.h"

#include <limits>

#include "kit/base/cancellation.h"

namespace zimage {

namespace {

mx::array asInt32(const mx::array& ids) { return ids.dtype() == mx::int32 ? ids : mx::astype(ids, mx::int32); }

}  // namespace

QwenEncoder::QwenEncoder(const QwenTextEncoderConfiguration& c)
    : configuration(c),
      embed_tokens(std::make_shared<kit::nn::Embedding>(c.vocabSize, c.hiddenSize)),
      norm(std::make_shared<kit::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<QwenEncoderLayer>(c));
    registerModule("embed_tokens", embed_tokens);
    registerModuleList("layers", layers);
    registerModule("norm", norm);
}

AttentionMask QwenEncoder::attentionMask(const mx::array& h, const std::optional<mx::array>& mask) {
    if (!mask) return AttentionMask::causalMask();
    auto dtype = h.dtype();
    int batch = mask->shape(0);
    int length = h.shape(1);
    auto negInf = mx::array(-std::numeric_limits<float>::infinity(), dtype);
    auto zero = mx::array(0.0f, dtype);
    // Padding: keys whose mask value is not exactly 1, [B, 1, 1, L].
    auto m = mx::astype(*mask, dtype);
    auto padding = mx::reshape(mx::where(mx::equal(m, mx::array(1.0f, dtype)), zero, negInf), {batch, 1, 1, length});
    // Causal: key index above query index, [1, 1, L, L].
    auto positions = mx::arange(length);
    auto above = mx::greater(mx::reshape(positions, {1, length}), mx::reshape(positions, {length, 1}));
    auto causal = mx::reshape(mx::where(above, negInf, zero), {1, 1, length, length});
    return AttentionMask::fromArray(mx::add(causal, padding));
}

QwenEncoder::Output QwenEncoder::forward(const mx::array& inputIds, const std::optional<mx::array>& attentionMask_,
                                         bool outputHiddenStates) const {
    auto h = (*embed_tokens)(asInt32(inputIds));  // [B, L, hiddenSize]
    auto mask = attentionMask(h, attentionMask_);
    std::optional<std::vector<mx::array>> hidden;
    if (outputHiddenStates) hidden = std::vector<mx::array>{h};
    // In a request that can be cancelled (the job running on this thread), each
    // layer is evaluated on its own and a cancel ends the encoding after the layer
    // in progress.
    const auto stop = kit::currentStopToken();
    for (const auto& layer : layers) {
        h = (*layer)(h, mask);
        if (hidden) hidden->push_back(h);
        if (stop.stop_possible()) {
            mx::eval(h);
            kit::checkCancellation(stop);
        }
    }
    auto last = (*norm)(h);
    if (hidden && !hidden->empty()) hidden->back() = last;
    return {last, std::move(hidden)};
}

mx::array QwenEncoder::operator()(const mx::array& inputIds, const std::optional<mx::array>& attentionMask) const {
    return forward(inputIds, attentionMask, false).lastHiddenState;
}

mx::array QwenEncoder::embed(const mx::array& inputIds) const { return (*embed_tokens)(asInt32(inputIds)); }

mx::array QwenEncoder::forwardCausal(const mx::array& inputIds, const std::vector<std::shared_ptr<KVCache>>& cache,
                                     bool lastPositionOnly) const {
    auto h = (*embed_tokens)(asInt32(inputIds));  // [B, L, hiddenSize]
    int length = h.shape(1);
    AttentionMask mask = !cache.empty() ? cache.front()->makeMask(length)
                         : length != 1  ? AttentionMask::causalMask()
                                        : AttentionMask::noMask();
    // The first pass over a whole chat takes long: in a request that can be
    // cancelled, it is evaluated layer by layer and a cancel ends it after the
    // layer in progress. A one-token pass is checked by its caller.
    const auto stop = length > 1 ? kit::currentStopToken() : std::stop_token();
    for (size_t i = 0; i < layers.size(); ++i) {
        h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i].get());
        if (stop.stop_possible()) {
            mx::eval(h);
            kit::checkCancellation(stop);
        }
    }
    if (lastPositionOnly && length > 1) h = mx::slice(h, {0, length - 1, 0}, {h.shape(0), length, h.shape(2)});
    // Tied output projection: the embedding table scores every token.
    return embed_tokens->asLinear((*norm)(h));
}

}  // namespace zimage
