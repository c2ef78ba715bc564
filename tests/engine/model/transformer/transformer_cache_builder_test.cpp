// The token layout: padding to multiples of 32, position ids, masks, limits.

#include <gtest/gtest.h>

#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/transformer_error.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

using Ids = std::vector<std::array<int, 3>>;

/// The rotary rows a list of position ids selects.
mx::array rowsFor(ZImageRopeEmbedder& rope, const Ids& ids) {
    // The triples are laid end to end, so n ids become an int32 array of shape [n, 3], one row per
    // token.
    std::vector<int> flat;
    for (auto& id : ids) flat.insert(flat.end(), id.begin(), id.end());
    return rope(mx::array(flat.data(), {int(ids.size()), 3}, mx::int32));
}

// The comparison is exact: expected and actual rows are read from the same rotary tables, so no
// tolerance is needed.
bool same(const mx::array& a, const mx::array& b) {
    return a.shape() == b.shape() && mx::array_equal(a, b).item<bool>();
}

std::vector<bool> maskRow(const mx::array& mask, int row) {
    auto r = mx::take(mask, row, 0);
    // MLX is lazy; evaluating the row once here lets the loop below read elements of a finished
    // array.
    mx::eval(r);
    std::vector<bool> out;
    for (int i = 0; i < static_cast<int>(r.size()); ++i) out.push_back(mx::take(r, i).item<bool>());
    return out;
}

Ids firstAxisIds(int from, int count) {
    Ids ids;
    for (int i = 0; i < count; ++i) ids.push_back({from + i, 0, 0});
    return ids;
}

class TransformerLayout : public ::testing::Test {
protected:
    // The widths 8 + 12 + 12 = 32 give 16 rotary pairs, the 16 in the shapes below. These tables
    // are long enough that the limits never matter; the test of the limits builds a smaller
    // embedder.
    ZImageRopeEmbedder rope{256.0f, {8, 12, 12}, {1536, 512, 512}};
};

TEST_F(TransformerLayout, CaptionPaddingAndIds) {
    struct Case { int capOriLen, capPad, capSeqLen; };
    // Lengths are rounded up to a multiple of 32: 33 becomes 64 with 31 padding tokens, while 32
    // stays as it is and gets no mask at all.
    for (auto c : {Case{32, 0, 32}, Case{5, 27, 32}, Case{1, 31, 32}, Case{33, 31, 64}}) {
        SCOPED_TRACE(c.capOriLen);
        auto layout = TransformerCacheBuilder::build(2, 4, 4, 1, c.capOriLen, 2, 1, rope);
        EXPECT_EQ(layout.capPad, c.capPad);
        EXPECT_EQ(layout.capSeqLen, c.capSeqLen);
        // Caption padding keeps counting on the first axis: 5 real tokens still get ids 1 to 32.
        // Image padding differs and sits at the origin.
        EXPECT_TRUE(same(layout.capFreqs, rowsFor(rope, firstAxisIds(1, c.capSeqLen))));
        // This has to be an ASSERT, since the mask is dereferenced below.
        ASSERT_EQ(layout.capPadMask.has_value(), c.capPad > 0);
        if (c.capPad == 0) continue;
        EXPECT_EQ(layout.capPadMask->shape(), (mx::Shape{2, c.capSeqLen}));
        std::vector<bool> want(c.capSeqLen, false);
        // True marks padding, and each batch row carries the same mask.
        std::fill(want.begin() + c.capOriLen, want.end(), true);
        EXPECT_EQ(maskRow(*layout.capPadMask, 0), want);
        EXPECT_EQ(maskRow(*layout.capPadMask, 1), want);
    }
}

TEST_F(TransformerLayout, ImageTokenCountsAndPadding) {
    struct Case { int height, width, frames, imageTokens, imgPad; };
    // Tokens are (height / 2) · (width / 2) · frames for patch size 2. So 6 × 10 gives 3 · 5 = 15
    // and 17 of padding up to 32, and 60 × 60 gives 900 and 28 up to 928.
    for (auto c : {Case{64, 64, 1, 1024, 0}, Case{60, 60, 1, 900, 28}, Case{6, 10, 1, 15, 17}, Case{4, 4, 3, 12, 20}}) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << "x" << c.frames);
        auto layout = TransformerCacheBuilder::build(1, c.height, c.width, c.frames, 32, 2, 1, rope);
        EXPECT_EQ(layout.imageTokens, c.imageTokens);
        EXPECT_EQ(layout.imgPad, c.imgPad);
        EXPECT_EQ(layout.imgSeqLen, c.imageTokens + c.imgPad);
        EXPECT_EQ(layout.imgFreqs.shape(), (mx::Shape{int(layout.imgSeqLen), 16, 2}));
        EXPECT_EQ(layout.unifiedFreqsCis.shape(), (mx::Shape{int(layout.imgSeqLen + layout.capSeqLen), 16, 2}));
        ASSERT_EQ(layout.imgPadMask.has_value(), c.imgPad > 0);
        if (c.imgPad == 0) continue;
        auto mask = maskRow(*layout.imgPadMask, 0);
        // The right count together with the two entries at the border pins down where the padding
        // begins.
        EXPECT_EQ(std::count(mask.begin(), mask.end(), true), c.imgPad);
        EXPECT_FALSE(mask[c.imageTokens - 1]);
        EXPECT_TRUE(mask[c.imageTokens]);
        // Every padding token sits at (0, 0, 0).
        auto padRows = mx::slice(layout.imgFreqs, {c.imageTokens, 0, 0}, {int(layout.imgSeqLen), 16, 2});
        EXPECT_TRUE(same(padRows, rowsFor(rope, Ids(size_t(c.imgPad), {0, 0, 0}))));
    }
}

TEST_F(TransformerLayout, ImageIdsFollowTheCaptionAndUnifiedStreamPutsImageFirst) {
    auto layout = TransformerCacheBuilder::build(1, 4, 4, 1, 20, 2, 1, rope);
    ASSERT_EQ(layout.capSeqLen, 32);
    auto real = mx::slice(layout.imgFreqs, {0, 0, 0}, {4, 16, 2});
    // The first id is 33 because the image starts after the padded caption length of 32, not after
    // its 20 real tokens. The other two ids are the row and column in the 2 × 2 patch grid.
    EXPECT_TRUE(same(real, rowsFor(rope, {{33, 0, 0}, {33, 0, 1}, {33, 1, 0}, {33, 1, 1}})));
    int imgSeqLen = int(layout.imgSeqLen);
    // The image comes first in the stream even though the caption holds the lower position ids.
    EXPECT_TRUE(same(mx::slice(layout.unifiedFreqsCis, {0, 0, 0}, {imgSeqLen, 16, 2}), layout.imgFreqs));
    EXPECT_TRUE(same(mx::slice(layout.unifiedFreqsCis, {imgSeqLen, 0, 0}, {imgSeqLen + 32, 16, 2}),
                     layout.capFreqs));
}

TEST_F(TransformerLayout, PositionsBeyondTheRotaryTablesAreTypedErrors) {
    // With patch size 2, side 16 gives rows 0–7, which fill a table of 8, and side 18 would need
    // index 8.
    ZImageRopeEmbedder small{256.0f, {8, 12, 12}, {40, 8, 8}};
    // 16 × 16 tokens fit exactly; 18 on either side does not.
    EXPECT_NO_THROW(TransformerCacheBuilder::build(1, 16, 16, 1, 5, 2, 1, small));
    EXPECT_THROW(TransformerCacheBuilder::build(1, 18, 16, 1, 5, 2, 1, small), TransformerError);
    EXPECT_THROW(TransformerCacheBuilder::build(1, 16, 18, 1, 5, 2, 1, small), TransformerError);
    // capSeqLen 32 + frames must stay below 40 on the first axis.
    EXPECT_NO_THROW(TransformerCacheBuilder::build(1, 4, 4, 7, 5, 2, 1, small));
    EXPECT_THROW(TransformerCacheBuilder::build(1, 4, 4, 8, 5, 2, 1, small), TransformerError);
    EXPECT_THROW(TransformerCacheBuilder::build(1, 4, 4, 1, 33, 2, 1, small), TransformerError);
    // Empty captions or images and non-positive patch sizes.
    EXPECT_THROW(TransformerCacheBuilder::build(1, 4, 4, 1, 0, 2, 1, small), TransformerError);
    // Height 1 holds no whole patch of 2, so the image would have no tokens.
    EXPECT_THROW(TransformerCacheBuilder::build(1, 1, 4, 1, 5, 2, 1, small), TransformerError);
    EXPECT_THROW(TransformerCacheBuilder::build(1, 4, 4, 1, 5, 0, 1, small), TransformerError);
}

TEST_F(TransformerLayout, MemoisationReusesTheSameShapeOnly) {
    std::optional<TransformerCache> cache;
    std::optional<TransformerCacheKey> key;
    TransformerCacheKey first{.batch = 1, .height = 8, .width = 8, .frames = 1, .capOriLen = 7};
    // An equal array id means the stored layout was handed back instead of being rebuilt.
    auto id = TransformerCacheBuilder::memoised(cache, key, first, rope).capFreqs.id();
    EXPECT_EQ(TransformerCacheBuilder::memoised(cache, key, first, rope).capFreqs.id(), id);
    auto doubled = first;
    doubled.batch = 2;
    // There is a single slot: another batch size rebuilds the layout and overwrites both the cache
    // and its key. The batch must be part of the key because the masks have one row per batch
    // entry.
    EXPECT_NE(TransformerCacheBuilder::memoised(cache, key, doubled, rope).capFreqs.id(), id);
    EXPECT_EQ(key->batch, 2);
    EXPECT_EQ(cache->capPadMask->shape(0), 2);
    EXPECT_NE(std::hash<TransformerCacheKey>{}(first), std::hash<TransformerCacheKey>{}(doubled));
}

}  // namespace
