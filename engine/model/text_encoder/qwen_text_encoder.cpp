/*
 * Turns token ids into text embeddings by running the encoder and trimming its output by the
 * attention mask. encodeForZImage takes an earlier layer's state and returns rows of unequal
 * length, while encode and encodeJoint take the final state and normally end in
 * postProcessEmbeddings, which returns one padded batch with its mask. Row lengths are read back
 * to the host because they decide slice shapes. Trimming counts from the start of a row, so real
 * tokens must come before padding.
 */
#include "engine/model/text_encoder/qwen_text_encoder.h"

#include <algorithm>

#include "engine/model/text_encoder/host_values.h"
#include "engine/model/text_encoder/qwen_text_encoder_error.h"

namespace zimage {

namespace {

// A boolean mask becomes 0 and 1 here, so it can be summed into lengths and returned as int32.
mx::array asInt32(const mx::array& a) { return a.dtype() == mx::int32 ? a : mx::astype(a, mx::int32); }

}  // namespace

QwenTextEncoder::QwenTextEncoder(const QwenTextEncoderConfiguration& c)
    : configuration(c),
      encoder(std::make_shared<QwenEncoder>(c)) {
    registerModule("encoder", encoder);
}

QwenEncoder::Output QwenTextEncoder::forwardWithHiddenStates(const mx::array& inputIds,
                                                             const std::optional<mx::array>& attentionMask) const {
    return encoder->forward(inputIds, attentionMask, true);
}

std::vector<mx::array> QwenTextEncoder::encodeForZImage(const mx::array& inputIds,
                                                        const std::optional<mx::array>& attentionMask) const {
    auto output = forwardWithHiddenStates(inputIds, attentionMask);
    // With fewer than two states there is no second-to-last entry, and the unsigned size() - 2
    // below would wrap around.
    if (!output.hiddenStates || output.hiddenStates->size() <= 1) return {output.lastHiddenState};
    // The second-to-last layer's output, before the final norm; [B, L, hiddenSize].
    const auto& states = *output.hiddenStates;
    const auto& h = states[states.size() - 2];
    int batch = h.shape(0);
    int length = h.shape(1);

    std::vector<int> realCounts;
    if (attentionMask) {
        // Counts non-zero entries, so mask values other than 1 still count once;
        // postProcessEmbeddings sums the values instead. One host read serves the whole batch.
        realCounts = hostInts(mx::sum(mx::not_equal(*attentionMask, mx::array(0, attentionMask->dtype())), 1));
    }
    std::vector<mx::array> rows;
    rows.reserve(batch);
    for (int i = 0; i < batch; ++i) {
        auto row = mx::squeeze(mx::slice(h, {i, 0, 0}, {i + 1, length, h.shape(2)}), 0);  // [L, hiddenSize]
        if (attentionMask) {
            int n = realCounts[i];
            // With length 8 and mask 1 1 1 0 0 0 0 0, n is 3 and the row becomes [3, hiddenSize].
            // A count of 0 skips the cut, which would otherwise leave an empty row.
            if (n > 0 && n < length) row = mx::slice(row, {0, 0}, {n, row.shape(1)});
        }
        rows.push_back(row);
    }
    return rows;
}

std::pair<mx::array, mx::array> QwenTextEncoder::encode(const mx::array& inputIds,
                                                        const std::optional<mx::array>& attentionMask,
                                                        bool keepFullSequence) const {
    auto last = encoder->forward(inputIds, attentionMask, false).lastHiddenState;
    if (keepFullSequence) {
        // Without a mask every position counts as real, so the returned mask is all ones in the
        // shape of the ids.
        auto mask = attentionMask ? asInt32(*attentionMask) : mx::ones(inputIds.shape(), mx::int32);
        return {last, mask};
    }
    return postProcessEmbeddings(last, attentionMask, configuration.promptDropIndex);
}

// For L = 6, a drop of 2 and mask sums 5 and 3, kept is 3 and 1 and longest is 3. Row 0 takes
// positions 2 to 4; row 1 takes position 2 and two zero vectors; the new masks are 1 1 1 and 1 0
// 0.
std::pair<mx::array, mx::array> QwenTextEncoder::postProcessEmbeddings(const mx::array& h,
                                                                       const std::optional<mx::array>& mask_,
                                                                       int dropCount) {
    int batch = h.shape(0);
    int length = h.shape(1);
    int features = h.shape(2);
    auto mask = mask_ ? asInt32(*mask_) : mx::ones({batch, length}, mx::int32);
    // A negative drop becomes 0. One beyond L becomes L, which with a 0/1 mask keeps nothing and
    // yields [B, 0, F].
    int drop = std::clamp(dropCount, 0, length);

    // The sum is a length only if the mask holds just 0 and 1.
    auto lengths = hostInts(mx::sum(mask, 1));
    std::vector<int> kept(batch);
    for (int i = 0; i < batch; ++i) kept[i] = std::max(lengths[i] - drop, 0);
    int longest = batch > 0 ? *std::max_element(kept.begin(), kept.end()) : 0;

    std::vector<mx::array> rows;
    std::vector<mx::array> maskRows;
    for (int i = 0; i < batch; ++i) {
        int n = kept[i];
        // A row with nothing left starts as a zero-length array of the same dtype, so the padding
        // step below can treat it like the others.
        auto row = n < 1 ? mx::zeros({0, features}, h.dtype())
                         : mx::squeeze(mx::slice(h, {i, drop, 0}, {i + 1, drop + n, features}), 0);  // [n, F]
        if (n < longest) row = mx::concatenate({row, mx::zeros({longest - n, features}, h.dtype())}, 0);
        rows.push_back(row);
        maskRows.push_back(mx::concatenate({mx::ones({n}, mx::int32), mx::zeros({longest - n}, mx::int32)}, 0));
    }
    // Stacking needs at least one array, so an empty batch returns its empty shapes directly.
    if (batch == 0) return {mx::zeros({0, 0, features}, h.dtype()), mx::zeros({0, 0}, mx::int32)};
    return {mx::stack(rows, 0), mx::stack(maskRows, 0)};
}

mx::array QwenTextEncoder::replaceVisionTokens(const mx::array& hiddenStates, const mx::array& inputIds,
                                               int imageTokenId, const std::vector<mx::array>& replacements) {
    if (replacements.empty()) return hiddenStates;
    int batch = hiddenStates.shape(0);
    int length = hiddenStates.shape(1);
    int features = hiddenStates.shape(2);
    // Every replacement vector, in order; [R, F].
    auto joined = replacements.size() == 1 ? replacements.front() : mx::concatenate(replacements, 0);
    // The last dimension must be the embedding width; the inferred first one is R.
    joined = mx::reshape(mx::astype(joined, mx::float32), {-1, features});
    mx::eval(joined);
    int count = joined.shape(0);

    // Each row must hold exactly one placeholder per replacement vector.
    auto ids = hostInts(inputIds);
    std::vector<int> targets;  // flat positions i·L + k, row by row
    for (int i = 0; i < batch; ++i) {
        int j = 0;
        for (int k = 0; k < length; ++k) {
            if (ids[size_t(i) * length + k] != imageTokenId) continue;
            // Stops at the first surplus placeholder: with 2 vectors, a third placeholder throws
            // with an actual count of 3, however many follow.
            if (j >= count) throw QwenTextEncoderError::placeholderMismatch(i, count, j + 1);
            // Row 1, position 4 with L = 10 gives 14, the index into the flattened batch used by
            // the scatter.
            targets.push_back(i * length + k);
            ++j;
        }
        if (j != count) throw QwenTextEncoderError::placeholderMismatch(i, count, j);
    }
    if (targets.empty()) return hiddenStates;

    // Write the vectors over the placeholder rows of the flattened batch, in float32.
    auto flat = mx::reshape(mx::astype(hiddenStates, mx::float32), {batch * length, features});
    auto indices = mx::array(targets.data(), {int(targets.size())}, mx::int32);
    // The targets run row by row, so repeating the vectors once per row lines them up: with 2 rows
    // and 3 vectors, vector 0 goes to targets 0 and 3. Scatter wants the extra axis of size 1, the
    // slice extent along the indexed axis.
    auto updates = mx::reshape(mx::tile(joined, {batch, 1}), {int(targets.size()), 1, features});
    flat = mx::scatter(flat, indices, updates, 0);
    return mx::astype(mx::reshape(flat, {batch, length, features}), hiddenStates.dtype());
}

std::pair<mx::array, mx::array> QwenTextEncoder::encodeJoint(
    const mx::array& inputIds, const std::optional<mx::array>& attentionMask, int imageTokenId,
    int /*visionStartTokenId*/, const std::vector<std::array<int, 3>>& /*placeholderGridTHW*/, int /*spatialMergeSize*/,
    const std::vector<mx::array>& replacements, std::optional<int> dropIndex) const {
    auto ids = asInt32(inputIds);
    // An explicit 0 drops nothing; only an absent value falls back to the configuration.
    int drop = dropIndex.value_or(configuration.promptDropIndex);
    auto mask = attentionMask ? asInt32(*attentionMask) : mx::ones(ids.shape(), mx::int32);
    // The layers read ids, not embeddings: the replacement only checks the placeholders.
    if (!replacements.empty()) replaceVisionTokens(encoder->embed(ids), ids, imageTokenId, replacements);
    auto last = encoder->forward(ids, mask, false).lastHiddenState;
    return postProcessEmbeddings(last, mask, drop);
}

}  // namespace zimage
