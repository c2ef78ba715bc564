/*
 * Keeps the keys and values seen so far in arrays with spare room along axis 2, and picks the mask
 * for new positions. An update enlarges the arrays if needed, writes at the old offset and returns
 * just the filled part.
 */
#include "engine/model/text_encoder/llm_generation/kv_cache_simple.h"

namespace zimage {

KVCacheSimple::KVCacheSimple(int step_) : step(step_) {}

std::pair<mx::array, mx::array> KVCacheSimple::update(const mx::array& newKeys, const mx::array& newValues) {
    int previous = offset_;
    int n = newKeys.shape(2);
    // With step 256 and 300 new positions, the first block is 256 · ((256 + 299) / 256) = 512
    // long.
    if (!keys || previous + n > keys->shape(2)) {
        // Grow by the smallest multiple of step that holds the new positions.
        int size = step * ((step + n - 1) / step);
        auto keyShape = newKeys.shape();
        auto valueShape = newValues.shape();
        keyShape[2] = size;
        valueShape[2] = size;
        auto newK = mx::zeros(keyShape, newKeys.dtype());
        auto newV = mx::zeros(valueShape, newValues.dtype());
        if (keys) {
            // Cuts the unused tail so that the new block starts right at the filled end: 300
            // filled of 512 plus a block of 512 gives 812.
            if (previous % step != 0) {
                auto k = keys->shape();
                auto v = values->shape();
                keys = mx::slice(*keys, {0, 0, 0, 0}, {k[0], k[1], previous, k[3]});
                values = mx::slice(*values, {0, 0, 0, 0}, {v[0], v[1], previous, v[3]});
            }
            keys = mx::concatenate({*keys, newK}, 2);
            values = mx::concatenate({*values, newV}, 2);
        } else {
            keys = newK;
            values = newV;
        }
    }
    offset_ = previous + n;
    auto k = keys->shape();
    auto v = values->shape();
    keys = mx::slice_update(*keys, newKeys, mx::Shape{0, 0, previous, 0}, mx::Shape{k[0], k[1], offset_, k[3]});
    values = mx::slice_update(*values, newValues, mx::Shape{0, 0, previous, 0}, mx::Shape{v[0], v[1], offset_, v[3]});
    // The spare zeros are left out, or attention would give them weight.
    return {mx::slice(*keys, {0, 0, 0, 0}, {k[0], k[1], offset_, k[3]}),
            mx::slice(*values, {0, 0, 0, 0}, {v[0], v[1], offset_, v[3]})};
}

AttentionMask KVCacheSimple::makeMask(int n) const {
    // A single new position is the latest one, so no stored key lies in its future.
    return n != 1 ? AttentionMask::causalMask() : AttentionMask::noMask();
}

void KVCacheSimple::reset() {
    keys.reset();
    values.reset();
    offset_ = 0;
}

mx::array createCausalMask(int n, int offset) {
    // For n = 2 and offset 3, the queries are 3 and 4: the first row allows keys 0 to 3, the
    // second 0 to 4.
    auto queries = mx::arange(offset, offset + n, mx::int32);  // [n]
    auto keyPositions = mx::arange(0, offset + n, mx::int32);  // [offset + n]
    return mx::less_equal(mx::reshape(keyPositions, {1, offset + n}), mx::reshape(queries, {n, 1}));
}

AttentionMask createAttentionMask(const mx::array& h, const KVCache* cache) {
    if (cache) return cache->makeMask(h.shape(1));
    return h.shape(1) != 1 ? AttentionMask::causalMask() : AttentionMask::noMask();
}

}  // namespace zimage
