/*
 * Checks the key and value store used in step-by-step generation, and the attention masks that go
 * with it. Each stored value equals its own position, so a lost, shifted or overwritten entry
 * shows up as a wrong number. Updates return only the filled part, while the backing arrays are
 * longer and grow in blocks, so the tests look at both.
 */
#include <gtest/gtest.h>

#include "engine/model/text_encoder/llm_generation/kv_cache_simple.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

/// Keys [1, 2, n, 4] whose every value is its position (start, start+1, …).
mx::array positions(int start, int n) {
    auto p = mx::reshape(mx::arange(float(start), float(start + n)), {1, 1, n, 1});
    return mx::broadcast_to(p, {1, 2, n, 4});
}

TEST(KVCacheSimple, GrowsInBlocksOfStep) {
    KVCacheSimple cache(256);
    auto [k, v] = cache.update(positions(0, 300), positions(0, 300));
    EXPECT_EQ(cache.offset(), 300);
    // 300 positions need two blocks of 256, hence 512.
    EXPECT_EQ(cache.keys->shape(2), 512);
    EXPECT_EQ(k.shape(), (mx::Shape{1, 2, 300, 4}));
    // These 212 single updates fill positions 300 to 511 exactly, so the store must not grow yet.
    for (int t = 300; t < 512; ++t) cache.update(positions(t, 1), positions(t, 1));
    EXPECT_EQ(cache.keys->shape(2), 512);
    // The 513th position grows the store by one block.
    std::tie(k, v) = cache.update(positions(512, 1), positions(512, 1));
    EXPECT_EQ(cache.keys->shape(2), 768);
    EXPECT_EQ(cache.values->shape(2), 768);
    EXPECT_EQ(cache.offset(), 513);
    auto expected = positions(0, 513);
    EXPECT_TRUE(mx::array_equal(k, expected).item<bool>());
    EXPECT_TRUE(mx::array_equal(v, expected).item<bool>());
    // Unwritten positions hold zeros.
    auto tail = mx::slice(*cache.keys, {0, 0, 513, 0}, {1, 2, 768, 4});
    EXPECT_TRUE(mx::all(mx::equal(tail, mx::array(0.0f))).item<bool>());

    // A reset drops the arrays themselves and does not merely rewind the offset.
    cache.reset();
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_FALSE(cache.keys.has_value());
}

TEST(KVCacheSimple, GrowingFromAPartlyFilledBlockKeepsTheStoredPositions) {
    KVCacheSimple cache(4);
    cache.update(positions(0, 3), positions(0, 3));
    auto [k, v] = cache.update(positions(3, 3), positions(3, 3));
    EXPECT_EQ(cache.keys->shape(2), 7);  // cut to 3, then one block of 4
    EXPECT_TRUE(mx::array_equal(k, positions(0, 6)).item<bool>());
}

TEST(KVCacheSimple, MasksAreCausalForSeveralPositionsAndNoneForOne) {
    KVCacheSimple cache;
    EXPECT_EQ(cache.makeMask(5).kind, AttentionMask::Kind::causal);
    EXPECT_EQ(cache.makeMask(1).kind, AttentionMask::Kind::none);
    EXPECT_EQ(createAttentionMask(mx::zeros({1, 3, 8})).kind, AttentionMask::Kind::causal);
    EXPECT_EQ(createAttentionMask(mx::zeros({1, 1, 8})).kind, AttentionMask::Kind::none);
    EXPECT_EQ(createAttentionMask(mx::zeros({1, 1, 8}), &cache).kind, AttentionMask::Kind::none);

    // Queries at 2 and 3 see keys 0…2 and 0…3.
    auto mask = createCausalMask(2, 2);
    auto expected = mx::array({true, true, true, false, true, true, true, true}, {2, 4});
    EXPECT_TRUE(mx::array_equal(mask, expected).item<bool>());
}

}  // namespace
