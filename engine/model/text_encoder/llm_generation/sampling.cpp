/*
 * Turns one row of logits into a token id on the host. sampleToken first lowers the scores of
 * recent ids, then hands the row to the greedy, nucleus or plain temperature draw. Each of these
 * ends in hostInt, which evaluates the graph and so waits for the result.
 */
#include "engine/model/text_encoder/llm_generation/sampling.h"

#include <algorithm>
#include <set>

namespace zimage {

namespace {

int hostInt(const mx::array& scalar) {
    auto value = mx::astype(scalar, mx::int32);
    mx::eval(value);
    return value.item<int>();
}

}  // namespace

int argMaxSample(const mx::array& logits) { return hostInt(mx::argmax(logits, -1)); }

int categoricalSample(const mx::array& logits, float temperature) {
    return hostInt(mx::random::categorical(mx::divide(logits, mx::array(temperature, logits.dtype())), -1));
}

int topPSample(const mx::array& logits_, float temperature, float topP) {
    // The running sum below adds many small probabilities, which bfloat16 would round too
    // coarsely.
    auto logits = logits_.dtype() == mx::bfloat16 ? mx::astype(logits_, mx::float32) : logits_;
    auto probs = mx::softmax(mx::divide(logits, mx::array(temperature, logits.dtype())), -1, true);
    auto order = mx::argsort(probs, -1);  // ascending
    auto sorted = mx::take_along_axis(probs, order, -1);
    auto cumulative = mx::cumsum(sorted, -1);
    // Probabilities 0.1, 0.2, 0.7 sum up to 0.1, 0.3, 1.0; with topP 0.8 the bound is 0.2, so the
    // last two stay.
    auto kept =
        mx::where(mx::greater(cumulative, mx::array(1.0f - topP, cumulative.dtype())), sorted, mx::zeros_like(sorted));
    // The small addend keeps the logarithm of dropped entries finite.
    auto drawn = mx::random::categorical(mx::log(mx::add(kept, mx::array(1e-10f, kept.dtype()))), -1);
    // The draw is a place in the sorted order, so order maps it back to a token id.
    return hostInt(mx::take_along_axis(order, mx::expand_dims(drawn, -1), -1));
}

mx::array applyRepetitionPenalty(mx::array& logits, const std::vector<int>& tokens, float penalty) {
    if (tokens.empty() || penalty == 1.0f) return logits;
    // An id that occurs several times is penalised once.
    std::set<int> distinct(tokens.begin(), tokens.end());
    std::vector<int> ids(distinct.begin(), distinct.end());
    auto shape = logits.shape();
    shape.back() = int(ids.size());
    auto indices = mx::broadcast_to(mx::array(ids.data(), {int(ids.size())}, mx::int32), shape);
    auto gathered = mx::take_along_axis(logits, indices, -1);
    auto p = mx::array(penalty, logits.dtype());
    // With a penalty of 2, a logit of 3 becomes 1.5 and one of -3 becomes -6, so both fall.
    auto penalised = mx::where(mx::less(gathered, mx::array(0.0f, logits.dtype())), mx::multiply(gathered, p),
                               mx::divide(gathered, p));
    logits = mx::put_along_axis(logits, indices, penalised, -1);
    return logits;
}

int sampleToken(const mx::array& logits_, const GenerationConfig& config, const std::vector<int>& previousTokens) {
    auto logits = logits_;
    if (config.repetitionPenalty && !previousTokens.empty()) {
        // A negative size becomes 0 before the cast, which would otherwise make it huge; a window
        // of 0 leaves no ids and no penalty.
        size_t window = size_t(std::max(config.repetitionContextSize, 0));
        size_t start = previousTokens.size() > window ? previousTokens.size() - window : 0;
        std::vector<int> recent(previousTokens.begin() + long(start), previousTokens.end());
        applyRepetitionPenalty(logits, recent, *config.repetitionPenalty);
    }
    // Tested first because both other draws divide by the temperature.
    if (config.temperature == 0.0f) return argMaxSample(logits);
    if (config.topP > 0.0f && config.topP < 1.0f) return topPSample(logits, config.temperature, config.topP);
    return categoricalSample(logits, config.temperature);
}

}  // namespace zimage
