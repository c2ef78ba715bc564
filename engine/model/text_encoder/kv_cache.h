#pragma once
// The key/value cache one attention layer reads and extends while generating.

#include <optional>

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// How scaled dot-product attention masks its scores.
struct AttentionMask {
    enum class Kind { none, causal, array };
    Kind kind = Kind::none;
    /// Additive, broadcast onto [B, H, queries, keys]; set only for Kind::array.
    std::optional<mx::array> additive;

    static AttentionMask noMask() { return {}; }
    static AttentionMask causalMask() { return {Kind::causal, std::nullopt}; }
    static AttentionMask fromArray(mx::array mask) { return {Kind::array, std::move(mask)}; }
};

class KVCache {
public:
    virtual ~KVCache() = default;
    /// Positions already stored.
    virtual int offset() const = 0;
    /// Stores keys and values [B, Hkv, n, D] after the stored ones and returns all
    /// stored keys and values, [B, Hkv, offset + n, D] (offset before the call).
    virtual std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) = 0;
    /// The mask for n new positions.
    virtual AttentionMask makeMask(int n) const = 0;
};

}  // namespace zimage
