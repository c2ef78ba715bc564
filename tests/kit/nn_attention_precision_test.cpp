// The fused attention kernel in both precisions against MLX's own float32
// attention. In automatic precision on a CPU with a native bfloat16 kernel its
// two products run on the matrix engine; elsewhere (and under ctest's run with
// oneDNN held to AVX-512 without bfloat16) automatic is the float32 path.

#include <cmath>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "kit/nn/attention.h"
#include "kit/nn/compute.h"
#include "tests/kit/nn_precision_support.h"

namespace mx = mlx::core;
namespace nn = kit::nn;

namespace {

using namespace nn_precision;

struct AttentionCase {
    std::string name;
    int batch, heads, kvHeads, queryLength, keyLength, headDim;
    mx::Dtype dtype;
    std::string mask;  // "", "causal", "additive" [1, 1, Lq, Lk] or "keys" boolean [B, 1, 1, Lk]
};

class NnPrecisionAttention : public ::testing::TestWithParam<std::tuple<AttentionCase, Precision>> {};

TEST_P(NnPrecisionAttention, MatchesMlxInFloat32) {
    const auto& [c, p] = GetParam();
    // [B, L, heads, D] transposed, as the networks hand them over.
    auto make = [&](int heads, int length, int seed) {
        return mx::transpose(mx::astype(normal({c.batch, length, heads, c.headDim}, seed), c.dtype), {0, 2, 1, 3});
    };
    auto q = make(c.heads, c.queryLength, 1), k = make(c.kvHeads, c.keyLength, 2), v = make(c.kvHeads, c.keyLength, 3);
    std::optional<mx::array> mask;
    std::string mode = c.mask == "causal" ? "causal" : "";
    if (c.mask == "additive") mask = mx::astype(normal({1, 1, c.queryLength, c.keyLength}, 4), c.dtype);
    if (c.mask == "keys") {
        // Every row keeps its first key, so no row is fully masked.
        auto keep = mx::greater(normal({c.batch, 1, 1, c.keyLength}, 5), mx::array(0.0f));
        mask = mx::logical_or(keep, mx::reshape(mx::equal(mx::arange(c.keyLength), mx::array(0)), {1, 1, 1, -1}));
    }
    if (mask) mode = "array";
    const float scale = 1.0f / std::sqrt(float(c.headDim));
    std::optional<mx::array> mask32;
    if (mask) mask32 = f32(*mask);
    auto expected = mx::fast::scaled_dot_product_attention(f32(q), f32(k), f32(v), scale, mode, mask32);
    mx::eval(expected, v);

    PrecisionScope scope(p.precision);
    auto y = nn::scaledDotProductAttention(q, k, v, scale, mode, mask);
    mx::eval(y);
    const bool bfloat16 = nn::bfloat16Products() && nativeBfloat16(nn::bfloat16AttentionImplementation(64, 256, 128));
    ASSERT_EQ(y.shape(), expected.shape());
    EXPECT_EQ(y.dtype(), c.dtype);
    // Each output is a weighted mean of value rows. float32: float32 rounding only.
    // bfloat16 operands: a score (a sum of D terms of size ~1/√D) is off by about
    // 2⁻⁸ in all, so each weight by under 1 % of itself, which moves the mean by at
    // most that share of the largest value; values and weights rounded to bfloat16
    // add 2⁻⁸ more: 2 % of the largest value. A bfloat16 result is rounded once
    // more: 2⁻⁸ of the largest output.
    float tolerance = (bfloat16 ? 0.02f : 1e-5f) * maxAbs(v);
    if (c.dtype != mx::float32) tolerance += maxAbs(expected) / 256;
    EXPECT_LT(maxAbs(mx::subtract(f32(y), expected)), tolerance) << nn::computeDescription();
}

// Head dims 64 and 128, grouped keys, every mask, query lengths that leave a
// partial tile, and key lengths past 2,048 (the long tiles the image tokens use).
INSTANTIATE_TEST_SUITE_P(
    Table, NnPrecisionAttention,
    ::testing::Combine(
        ::testing::Values(AttentionCase{"Plain64", 2, 3, 3, 70, 83, 64, mx::float32, ""},
                          AttentionCase{"Plain128Bf16", 1, 4, 4, 130, 130, 128, mx::bfloat16, ""},
                          AttentionCase{"LongKeysBf16", 1, 2, 2, 200, 2100, 128, mx::bfloat16, ""},
                          AttentionCase{"CausalGroupedBf16", 2, 8, 2, 65, 65, 128, mx::bfloat16, "causal"},
                          AttentionCase{"CausalShorterQuery64", 1, 2, 2, 67, 150, 64, mx::float32, "causal"},
                          AttentionCase{"AdditiveMaskGrouped", 1, 4, 2, 33, 47, 128, mx::float32, "additive"},
                          AttentionCase{"KeyMaskBf16", 2, 2, 2, 40, 300, 64, mx::bfloat16, "keys"}),
        ::testing::Values(Precision{"Float32", nn::Precision::float32},
                          Precision{"Automatic", nn::Precision::automatic})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

TEST(NnPrecisionAttentionKernel, NamesTheKernelThatRuns) {
    PrecisionScope scope(nn::Precision::automatic);
    if (!nn::bfloat16Products())
        GTEST_SKIP() << "skipped: no native bfloat16 kernel on this CPU (" << nn::computeDescription() << ")";
    auto name = nn::bfloat16AttentionImplementation(128, 4224, 128);
    std::cout << "bfloat16 attention tile 128 rows x 4224 keys, head dim 128: " << name << "\n";
    EXPECT_TRUE(nativeBfloat16(name)) << name;
}

}  // namespace
