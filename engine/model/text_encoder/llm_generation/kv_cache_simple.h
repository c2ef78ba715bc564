#pragma once

#include <optional>

#include "engine/model/text_encoder/kv_cache.h"

namespace zimage {

/// A key/value cache that grows in blocks of `step` positions; between growths
/// an update only writes into the preallocated positions.
class KVCacheSimple : public KVCache {
public:
    explicit KVCacheSimple(int step = 256);

    int offset() const override { return offset_; }
    std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
    /// Causal for several new positions, none for one.
    AttentionMask makeMask(int n) const override;
    /// Back to empty: no keys, no values, offset 0.
    void reset();

    /// [B, Hkv, capacity, D]; absent until the first update. Positions from
    /// offset to the capacity hold zeros.
    std::optional<mx::array> keys;
    std::optional<mx::array> values;
    int step;

private:
    int offset_ = 0;
};

/// Boolean [n, offset + n]: true where the key position is at most the query
/// position (queries at offset … offset + n − 1).
mx::array createCausalMask(int n, int offset = 0);

/// For hidden states [B, L, …]: the cache's mask for L new positions, or
/// without a cache causal when L ≠ 1 and none when L = 1.
AttentionMask createAttentionMask(const mx::array& h, const KVCache* cache = nullptr);

}  // namespace zimage
