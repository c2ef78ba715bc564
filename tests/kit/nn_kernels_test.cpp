// kit/nn's CPU kernels against MLX's composed forms: float32 and bfloat16, sizes
// that are no multiple of a tile, head dims 64 and 128, transposed and broadcast
// inputs, masks.

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "kit/nn/attention.h"
#include "kit/nn/compute.h"
#include "kit/nn/conversion.h"
#include "kit/nn/convolution.h"
#include "kit/nn/fused.h"

namespace mx = mlx::core;
namespace nn = kit::nn;

namespace {

// The comparison is made in float32 whatever the two dtypes, so a half-precision kernel result is
// measured against the reference without more rounding. It broadcasts, which is why the tests
// assert shapes separately.
float maxAbsDiff(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

// Drawn in float32 and then cast, so one seed gives the same numbers in every dtype up to that
// dtype's rounding.
mx::array normal(mx::Shape shape, int seed, mx::Dtype dtype = mx::float32) {
    return mx::astype(mx::random::normal(shape, mx::float32, mx::random::key(seed)), dtype);
}

// heads must be a multiple of kvHeads. The mask string selects both the mode and the array the
// test builds, so a case cannot ask for a causal mode together with an array mask.
struct AttentionCase {
    std::string name;
    int batch, heads, kvHeads, queryLength, keyLength, headDim;
    mx::Dtype dtype;
    std::string
        mask;  // "", "causal", "additive" [1, 1, Lq, Lk], "keys" boolean [B, 1, 1, Lk], "full" boolean [B, H, Lq, Lk]
    bool transposed;  // q, k, v built [B, L, heads, D] and transposed, as the networks hand them over
};

class NnFusedAttention : public ::testing::TestWithParam<AttentionCase> {};

// Runs the general entry point in the case's dtype and compares it with MLX's own attention on the
// same inputs widened to float32. The inputs are rounded before either side sees them, so the
// difference comes from the computation and the result's rounding, not from the operands.
TEST_P(NnFusedAttention, MatchesComposedAttention) {
    const auto& c = GetParam();
    auto make = [&](int heads, int length, int seed) {
        if (!c.transposed) return normal({c.batch, heads, length, c.headDim}, seed, c.dtype);
        // The transpose only changes strides: a head's consecutive rows then lie heads · D
        // elements apart, and a kernel that took the input for packed would read other heads'
        // values.
        return mx::transpose(normal({c.batch, length, heads, c.headDim}, seed, c.dtype), {0, 2, 1, 3});
    };
    auto q = make(c.heads, c.queryLength, 1), k = make(c.kvHeads, c.keyLength, 2), v = make(c.kvHeads, c.keyLength, 3);
    std::optional<mx::array> mask;
    std::string mode = c.mask == "causal" ? "causal" : "";
    if (c.mask == "additive") mask = normal({1, 1, c.queryLength, c.keyLength}, 4, c.dtype);
    // "keys" has one row of flags per image, which broadcasts over heads and queries; "full" has
    // its own flag for each score, so nothing can be reused between rows.
    if (c.mask == "keys" || c.mask == "full") {
        mx::Shape shape = c.mask == "keys" ? mx::Shape{c.batch, 1, 1, c.keyLength}
                                           : mx::Shape{c.batch, c.heads, c.queryLength, c.keyLength};
        // Every row keeps its first key, so no row is fully masked.
        auto keep = mx::greater(normal(shape, 5), mx::array(0.0f));
        // The index test has shape [1, 1, 1, Lk] and broadcasts against both mask shapes. A row
        // without a key would be a softmax over −∞ alone, which is NaN and would spoil the
        // comparison.
        mask = mx::logical_or(keep, mx::reshape(mx::equal(mx::arange(c.keyLength), mx::array(0)), {1, 1, 1, -1}));
    }
    if (mask) mode = "array";
    // The usual 1/√D, which keeps scores near unit size: 0.125 for a head dim of 64, about 0.088
    // for 128.
    const float scale = 1.0f / std::sqrt(float(c.headDim));

    auto fused = nn::scaledDotProductAttention(q, k, v, scale, mode, mask);
    // The reference in float32 on the same (rounded) inputs.
    auto f32 = [](const mx::array& a) { return a.dtype() == mx::bool_ ? a : mx::astype(a, mx::float32); };
    std::optional<mx::array> mask32;
    if (mask) mask32 = f32(*mask);
    auto reference = mx::fast::scaled_dot_product_attention(f32(q), f32(k), f32(v), scale, mode, mask32);
    ASSERT_EQ(fused.shape(), reference.shape());
    EXPECT_EQ(fused.dtype(), c.dtype);
    // float32: a few ulps; bfloat16: the output's own rounding (values below ~4).
    EXPECT_LT(maxAbsDiff(fused, reference), c.dtype == mx::float32 ? 2e-5f : 2e-2f);
}

// The lengths are mostly just off round sizes (65, 67, 70, 129, 130), so the last block of rows or
// keys is a partial one. In "CausalShorterQuery" 67 queries meet 150 keys: the first query sees
// keys 0 to 83 and the last sees all 150. "SingleQueryRow" is the smallest query side, and
// "LongKeysCausal" also shares one key head between two query heads.
INSTANTIATE_TEST_SUITE_P(
    Cases, NnFusedAttention,
    ::testing::Values(AttentionCase{"Plain64", 2, 3, 3, 70, 83, 64, mx::float32, "", false},
                      AttentionCase{"Plain128Bf16Transposed", 1, 4, 4, 130, 130, 128, mx::bfloat16, "", true},
                      AttentionCase{"SingleQueryRow", 1, 2, 2, 1, 37, 64, mx::float32, "", false},
                      AttentionCase{"CausalShorterQuery", 1, 2, 2, 67, 150, 128, mx::float32, "causal", true},
                      AttentionCase{"CausalGroupedKeysBf16", 2, 8, 2, 65, 65, 128, mx::bfloat16, "causal", true},
                      AttentionCase{"AdditiveMask", 2, 2, 2, 66, 71, 64, mx::float32, "additive", false},
                      AttentionCase{"AdditiveMaskBf16", 1, 3, 3, 129, 129, 128, mx::bfloat16, "additive", true},
                      AttentionCase{"BooleanKeyMask", 2, 4, 2, 70, 90, 64, mx::float32, "keys", true},
                      AttentionCase{"BooleanFullMaskBf16", 1, 2, 2, 64, 64, 128, mx::bfloat16, "full", false},
                      AttentionCase{"WideHeadOneHead", 1, 1, 1, 100, 100, 512, mx::float32, "", false},
                      AttentionCase{"LongKeysCausal", 1, 2, 1, 300, 2100, 64, mx::float32, "causal", true},
                      AttentionCase{"QueriesOverSeveralTiles", 1, 2, 2, 600, 300, 128, mx::float32, "additive", true}),
    [](const auto& info) { return info.param.name; });

// A causal query row that sees no key (more queries than keys) comes out NaN, as
// kit/nn's composed form (a softmax of an all −inf row) does; later rows are finite.
TEST(NnFusedAttention, RowsSeeingNoKeyAreNaNLikeTheComposedForm) {
    // Query i sees keys up to i + 4 − 6, so rows 0 and 1 see none and row 2 sees key 0 only.
    auto q = normal({1, 1, 6, 64}, 1), k = normal({1, 1, 4, 64}, 2);
    auto fused = nn::scaledDotProductAttention(q, k, k, 0.125f, "causal");
    auto reference = nn::composedAttention(q, k, k, 0.125f, "causal", std::nullopt);
    // Reduces [1, 1, 6, 64] to one flag per query row. NaN never equals itself, so the outputs
    // could not be compared directly.
    auto nanRows = mx::any(mx::isnan(fused), -1);
    EXPECT_TRUE(mx::array_equal(nanRows, mx::any(mx::isnan(reference), -1)).item<bool>());
    // The expected pattern is also spelled out, so the two forms cannot pass by agreeing on a
    // wrong one.
    EXPECT_TRUE(mx::array_equal(nanRows, mx::array({true, true, false, false, false, false}, {1, 1, 6})).item<bool>());
}

// layout names the view taken of the source array before the cast; the values come from the same
// draw in each layout.
struct CastCase {
    std::string name;
    mx::Dtype from, to;
    std::string layout;  // "contiguous", "transposed", "broadcast", "sliced"
};

class NnCastFloat : public ::testing::TestWithParam<CastCase> {};

// Bit for bit what mx::astype gives, whatever the input's layout.
TEST_P(NnCastFloat, MatchesAstype) {
    const auto& c = GetParam();
    // Large values and tiny ones, so rounding to bfloat16/float16 is exercised.
    auto x = mx::multiply(normal({37, 1029}, 1, c.from), mx::astype(mx::array(3.7f), c.from));
    // After this the elements of a row lie 1,029 apart in memory.
    if (c.layout == "transposed") x = mx::transpose(x);
    // One stored row is seen as five through a stride of 0, so the input has fewer elements in
    // memory than its shape says.
    if (c.layout == "broadcast") x = mx::broadcast_to(mx::slice(x, {0, 0}, {1, 1029}), {5, 1029});
    // Rows 1, 3, … 35 and columns 3, 6, … 1,026: a [18, 342] view with gaps in both directions
    // that starts 1,032 elements into the buffer.
    if (c.layout == "sliced") x = mx::slice(x, {1, 3}, {36, 1029}, {2, 3});
    auto cast = nn::castFloat(x, c.to);
    auto expected = mx::astype(x, c.to);
    ASSERT_EQ(cast.dtype(), c.to);
    ASSERT_EQ(cast.shape(), expected.shape());
    // Exact equality, with no tolerance: a cast that truncated instead of rounding would fail
    // here.
    EXPECT_TRUE(mx::array_equal(cast, expected).item<bool>());
}

// "F16ToBf16" both widens the exponent range and shortens the fraction from 10 bits to 7, so it
// still rounds.
INSTANTIATE_TEST_SUITE_P(Cases, NnCastFloat,
                         ::testing::Values(CastCase{"Bf16ToF32", mx::bfloat16, mx::float32, "contiguous"},
                                           CastCase{"F32ToBf16", mx::float32, mx::bfloat16, "contiguous"},
                                           CastCase{"F32ToF16", mx::float32, mx::float16, "contiguous"},
                                           CastCase{"F16ToBf16", mx::float16, mx::bfloat16, "contiguous"},
                                           CastCase{"F32ToBf16Transposed", mx::float32, mx::bfloat16, "transposed"},
                                           CastCase{"Bf16ToF32Broadcast", mx::bfloat16, mx::float32, "broadcast"},
                                           CastCase{"F32ToBf16Sliced", mx::float32, mx::bfloat16, "sliced"}),
                         [](const auto& info) { return info.param.name; });

TEST(NnCastFloat, RoundsNaNAndInfinityAsMlx) {
    // 3.0e38 is close to the top of bfloat16's range and 1.0e-40 is subnormal. The last two are
    // exact ties between bfloat16 neighbours: 1 + 2⁻⁸ goes down to 1 and 1 + 3·2⁻⁸ goes up to
    // 1.015625 when ties go to even, so rounding halves always up or always down would show.
    auto x = mx::array({std::nanf(""), INFINITY, -INFINITY, 3.0e38f, 1.0e-40f, -0.0f, 1.00390625f, 1.01171875f});
    // The final true makes NaN equal to NaN; without it the first element would fail even when
    // both casts agree.
    EXPECT_TRUE(mx::array_equal(nn::castFloat(x, mx::bfloat16), mx::astype(x, mx::bfloat16), true).item<bool>());
}

// The tiled products equal x · dequantized(w)ᵀ + bias for any row count (dot
// products up to a handful of rows; above, the strip product where the CPU runs
// it, elsewhere GEMM tiles and, past kTiledProductMaxRows, panels into one GEMM),
// transposed x, and round to the requested dtype.
TEST(NnTiledProduct, MatchesProductWithDenseWeight) {
    auto w = normal({140, 192}, 1, mx::bfloat16);
    auto q = mx::quantize(w, 64, 8, "affine");
    // The reference weight comes from kit/nn's own dequantizer, which the NnDequantize cases check
    // against MLX. If both tests fail, start there.
    auto dense = nn::dequantizeAffine(q[0], q[1], q[2], 64, 8);
    auto bias = normal({140}, 3, mx::bfloat16);
    // The counts reach the different row-count paths; the last is derived from the limit so that
    // it stays just above it.
    for (int rows : {1, 5, 33, nn::kTiledProductMaxRows + 1}) {
        for (bool transposed : {false, true}) {
            SCOPED_TRACE(std::to_string(rows) + (transposed ? " rows, transposed" : " rows"));
            // The transposed input is also bfloat16 and the plain one float32, so the loop varies
            // dtype and layout together. Both end up as [rows, 192].
            auto x = transposed ? mx::transpose(normal({192, rows}, 2, mx::bfloat16)) : normal({rows, 192}, 2);
            auto x32 = mx::astype(x, mx::float32);
            auto quantized = nn::quantizedTiledProduct(x, q[0], q[1], q[2], 64, 8, std::nullopt, mx::float32);
            // The tiled products return an optional, so a value must be there before it is read;
            // for these inputs an empty one is a failure, not a fallback.
            ASSERT_TRUE(quantized.has_value());
            EXPECT_EQ(quantized->dtype(), mx::float32);
            EXPECT_LT(maxAbsDiff(*quantized, mx::matmul(x32, mx::transpose(dense))), 1e-4f);

            auto stored = nn::tiledLinearProduct(x, w, bias, mx::bfloat16);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->dtype(), mx::bfloat16);
            auto expected =
                mx::add(mx::matmul(x32, mx::transpose(mx::astype(w, mx::float32))), mx::astype(bias, mx::float32));
            // The bounds below are relative to the largest expected value. Rounding a result to
            // bfloat16 moves it by at most 2⁻⁸, about 0.4 % of itself, so 8e-3 leaves room for two
            // such errors, while the float32 results are held to 1e-5.
            float scale = mx::max(mx::abs(expected)).item<float>();
            EXPECT_LT(maxAbsDiff(*stored, expected) / scale, 8e-3f);

            // A float32 weight: above the tiles' row count read whole, as it is stored,
            // straight into a float32 result or through scratch for a bias.
            auto w32 = mx::astype(w, mx::float32);
            auto plain = nn::tiledLinearProduct(x, w32, std::nullopt, mx::float32);
            ASSERT_TRUE(plain.has_value());
            EXPECT_LT(maxAbsDiff(*plain, mx::matmul(x32, mx::transpose(w32))) / scale, 1e-5f);
            // Widening bfloat16 to float32 is exact, so w32 holds the same numbers as w and the
            // expected value from above still applies.
            auto biased = nn::tiledLinearProduct(x, w32, bias, mx::float32);
            ASSERT_TRUE(biased.has_value());
            EXPECT_LT(maxAbsDiff(*biased, expected) / scale, 1e-5f);
        }
    }
}

// Above the tiled products' row count a float32 weight goes whole to oneDNN (and,
// where the strip product does not run, any other weight panel by panel into
// multithreaded GEMMs); both sides of the boundary give the same product.
TEST(NnTiledProduct, BothSidesOfTheRowBoundaryAgree) {
    auto q = mx::quantize(normal({40, 128}, 1, mx::bfloat16), 64, 8, "affine");
    auto dense = nn::dequantizeAffine(q[0], q[1], q[2], 64, 8);
    // The last row count the tiles take and the first one beyond it.
    for (int rows : {nn::kTiledProductMaxRows, nn::kTiledProductMaxRows + 1}) {
        SCOPED_TRACE(rows);
        auto x = normal({rows, 128}, 2);
        // Goes through the dispatching entry point rather than a tiled product directly, so the
        // choice of path is under test as well.
        auto y = nn::quantizedLinearProduct(x, q[0], q[1], q[2], 64, 8, "affine");
        EXPECT_LT(maxAbsDiff(y, mx::matmul(x, mx::transpose(dense))), 1e-4f);
        // Stored weights, bfloat16 and float32, through the same dispatch.
        for (auto dtype : {mx::bfloat16, mx::float32}) {
            // Casting to bfloat16 rounds the dequantized values, so the expected product is formed
            // from w and not from dense.
            auto w = mx::astype(dense, dtype);
            auto stored = nn::linearProduct(x, w);
            // With a float32 x the result is float32 even when the weight is stored as bfloat16.
            EXPECT_EQ(stored.dtype(), mx::float32);
            EXPECT_LT(maxAbsDiff(stored, mx::matmul(x, mx::transpose(mx::astype(w, mx::float32)))), 1e-4f);
        }
    }
}

// columns must be a multiple of groupSize, because the groups run along a row: 384 columns in
// groups of 64 give 6 scales and 6 biases per row. scaleType is the dtype of the weight that is
// quantized.
struct DequantizeCase {
    std::string name;
    int rows, columns, groupSize, bits;
    mx::Dtype scaleType;
};

class NnDequantize : public ::testing::TestWithParam<DequantizeCase> {};

TEST_P(NnDequantize, MatchesMlxDequantize) {
    const auto& c = GetParam();
    auto w = normal({c.rows, c.columns}, 1, c.scaleType);
    auto q = mx::quantize(w, c.groupSize, c.bits, "affine");
    auto dense = nn::dequantizeAffine(q[0], q[1], q[2], c.groupSize, c.bits);
    // Scales and biases are widened before MLX uses them, so the reference is computed in float32
    // throughout and not in the scales' half precision.
    auto expected = mx::dequantize(q[0], mx::astype(q[1], mx::float32), mx::astype(q[2], mx::float32), c.groupSize,
                                   c.bits, "affine", std::nullopt, mx::float32);
    ASSERT_EQ(dense.dtype(), mx::float32);
    ASSERT_EQ(dense.shape(), (mx::Shape{c.rows, c.columns}));
    // Exact up to a fused multiply-add's rounding.
    EXPECT_LT(maxAbsDiff(dense, expected), 1e-5f);
}

// Codes of 2, 4 and 8 bits fit evenly into a byte. Codes of 6 bits cross byte boundaries, four to
// every three bytes, and need different unpacking.
INSTANTIATE_TEST_SUITE_P(Cases, NnDequantize,
                         ::testing::Values(DequantizeCase{"EightBitGroups64", 67, 384, 64, 8, mx::bfloat16},
                                           DequantizeCase{"EightBitGroups32Float32", 5, 96, 32, 8, mx::float32},
                                           DequantizeCase{"FourBitGroups64", 33, 256, 64, 4, mx::bfloat16},
                                           DequantizeCase{"FourBitGroups128", 3, 512, 128, 4, mx::float16},
                                           DequantizeCase{"TwoBitGroups32", 9, 128, 32, 2, mx::bfloat16},
                                           DequantizeCase{"SixBitTakesMlxPath", 4, 128, 64, 6, mx::bfloat16}),
                         [](const auto& info) { return info.param.name; });

// One elementwise tail: the kernel and MLX's composed form on the same inputs.
struct FusedCase {
    std::string name;
    mx::Dtype dtype;
    // Builds its own inputs and runs either the kernel or the composed form. The dtype is the
    // case's own; what it applies to, inputs or result, is up to the helper that the lambda calls.
    std::function<mx::array(mx::Dtype, bool kernel)> run;
};

class NnFusedTail : public ::testing::TestWithParam<FusedCase> {};

// The two runs draw from the same seeds, so they see identical inputs although nothing is shared
// between them. A helper must therefore not let its inputs depend on the kernel flag.
TEST_P(NnFusedTail, MatchesComposedForm) {
    const auto& c = GetParam();
    auto kernel = c.run(c.dtype, true), reference = c.run(c.dtype, false);
    ASSERT_EQ(kernel.shape(), reference.shape());
    EXPECT_EQ(kernel.dtype(), reference.dtype());
    // Relative to the largest value: float32 to a few ulps, half precision to one ulp.
    float scale = std::max(1.0f, mx::max(mx::abs(mx::astype(reference, mx::float32))).item<float>());
    // Chosen by the dtype that comes back, not by c.dtype: helpers mix input types, so the two
    // need not be the same.
    float tolerance = kernel.dtype() == mx::float32 ? 2e-6f : 8e-3f;
    EXPECT_LT(maxAbsDiff(kernel, reference) / scale, tolerance);
}

mx::array rms(mx::Dtype t, bool kernel, mx::Shape shape, bool transposed, bool weighted) {
    auto x = normal(shape, 1, t);
    // Only the first two axes swap, so the normalised last axis stays contiguous while the rows
    // are no longer in memory order.
    if (transposed) x = mx::swapaxes(x, 0, 1);
    std::optional<mx::array> w;
    // One weight per element of the last axis, sized after the swap.
    if (weighted) w = normal({x.shape(-1)}, 2, t);
    return kernel ? nn::rmsNorm(x, w, 1e-5f) : nn::composed::rmsNorm(x, w, 1e-5f);
}

// The block's modulation: x [1, L, dim] against a per-image [1, 1, dim] scale (and shift).
mx::array modulation(mx::Dtype t, bool kernel, bool shifted) {
    auto x = normal({1, 37, 200}, 1, t), scale = normal({1, 1, 200}, 2, t);
    std::optional<mx::array> shift;
    // The shift is float32 whatever t is and has one axis fewer than x, so the bfloat16 case
    // covers both mixed types and broadcasting [1, 200] to [1, 37, 200].
    if (shifted) shift = normal({1, 200}, 3, mx::float32);
    return kernel ? nn::modulate(x, scale, shift) : nn::composed::modulate(x, scale, shift);
}

mx::array gate(mx::Dtype t, bool kernel) {
    // tanh keeps the gate between −1 and 1. It has one row per image, repeated over the 37
    // positions, and the residual stays float32 in both dtypes.
    auto residual = normal({2, 37, 130}, 1, mx::float32), g = mx::tanh(normal({2, 1, 130}, 2, t));
    // A transposed view of shape [2, 37, 130] in which neighbours along the last axis are 37
    // elements apart, so the kernel cannot read a row as one run.
    auto x = mx::transpose(normal({2, 130, 37}, 3, t), {0, 2, 1});
    return kernel ? nn::gatedResidual(residual, g, x) : nn::composed::gatedResidual(residual, g, x);
}

mx::array silu(mx::Dtype t, bool kernel) {
    // The factor 4 spreads the gate's input over SiLU's curved middle and both tails, where it is
    // almost 0 or almost the identity. The last axis of 257 leaves one element over after any even
    // vector width.
    auto a = mx::multiply(normal({3, 41, 257}, 1, t), mx::array(4.0f, t)), b = normal({3, 41, 257}, 2, t);
    return kernel ? nn::siluGate(a, b) : nn::composed::siluGate(a, b);
}

// Queries [B, L, heads, D] as the attention hands them over, against a float32 table.
mx::array rotary(mx::Dtype t, bool kernel, int headDim, bool sliced) {
    auto x = normal({2, 19, 3, headDim}, 1, t);
    // Takes heads 0, 2 and 4 of six: the same shape as the plain input, but with a gap between
    // heads.
    if (sliced) x = mx::slice(normal({2, 19, 6, headDim}, 1, t), {0, 0, 0, 0}, {2, 19, 6, headDim}, {1, 1, 2, 1});
    // One angle per position and pair of features, so a head dim of 128 has 64 angles.
    auto angles = mx::multiply(normal({19, headDim / 2}, 2), mx::array(3.0f));
    // Cosine and sine lie side by side on the last axis: the table is [19, D/2, 2].
    auto freqs = mx::stack({mx::cos(angles), mx::sin(angles)}, -1);
    return kernel ? nn::rotaryInterleaved(x, freqs) : nn::composed::rotaryInterleaved(x, freqs);
}

// The decoder's normalisation: [B, H, W, C] with 32 groups.
mx::array group(mx::Dtype t, bool kernel, bool thenSilu, bool affine) {
    // Scaled by 3 and shifted by 0.5, so a kernel that skipped the mean or the variance would give
    // a visibly different result. The 64 channels in 32 groups make 2 channels per group.
    auto x = mx::add(mx::multiply(normal({2, 9, 11, 64}, 1, t), mx::array(3.0f, t)), mx::array(0.5f, t));
    std::optional<mx::array> w, b;
    if (affine) {
        // Weight and bias stay bfloat16 for every t, which makes the float32 case a mixed one.
        w = normal({64}, 2, mx::bfloat16);
        b = normal({64}, 3, mx::bfloat16);
    }
    return kernel ? nn::groupNorm(x, 32, w, b, 1e-6f, thenSilu) : nn::composed::groupNorm(x, 32, w, b, 1e-6f, thenSilu);
}

// The stages between a block's products: inputs in one dtype, the result in another
// (the working precision), against MLX's composition in float32 rounded once.
mx::array normModulateCase(mx::Dtype in, mx::Dtype out, bool kernel, bool shifted) {
    // in is the dtype of x, scale and shift, and out that of the result; the weight is bfloat16
    // regardless. Scale and shift have one row per image, so the two images must not share a
    // modulation row.
    auto x = mx::multiply(normal({2, 37, 200}, 1, in), mx::array(3.0f, in)), scale = normal({2, 1, 200}, 2, in);
    auto w = normal({200}, 3, mx::bfloat16);
    std::optional<mx::array> shift;
    if (shifted) shift = normal({2, 1, 200}, 4, in);
    return kernel ? nn::normModulate(x, w, 1e-5f, scale, shift, out)
                  : nn::composed::normModulate(x, w, 1e-5f, scale, shift, out);
}

// q or k as the products hand them over: [B, L, heads, D], possibly a strided view.
mx::array normRotaryCase(mx::Dtype in, mx::Dtype out, bool kernel, int headDim, bool weighted, bool sliced) {
    auto x = normal({2, 19, 3, headDim}, 1, in);
    // The same every-other-head view as in rotary: shape [2, 19, 3, D] with gaps between the
    // heads.
    if (sliced) x = mx::slice(normal({2, 19, 6, headDim}, 1, in), {0, 0, 0, 0}, {2, 19, 6, headDim}, {1, 1, 2, 1});
    auto angles = mx::multiply(normal({19, headDim / 2}, 2), mx::array(3.0f));
    auto freqs = mx::stack({mx::cos(angles), mx::sin(angles)}, -1);
    std::optional<mx::array> w;
    // The weight has one entry per feature of a head, since the norm runs over the last axis of
    // each head and not over the joined heads.
    if (weighted) w = normal({headDim}, 3, mx::bfloat16);
    return kernel ? nn::normRotary(x, w, 1e-5f, freqs, out) : nn::composed::normRotary(x, w, 1e-5f, freqs, out);
}

mx::array siluGateCase(mx::Dtype in, mx::Dtype out, bool kernel) {
    auto a = mx::multiply(normal({3, 41, 257}, 1, in), mx::array(4.0f, in)), b = normal({3, 41, 257}, 2, in);
    return kernel ? nn::siluGate(a, b, out) : nn::composed::siluGate(a, b, out);
}

mx::array normGatedResidualCase(mx::Dtype residualType, mx::Dtype in, bool kernel, bool transposed) {
    // The gate is bfloat16 in each case, while the residual and y take their types separately.
    auto residual = normal({2, 37, 130}, 1, residualType), gate = mx::tanh(normal({2, 1, 130}, 2, mx::bfloat16));
    auto y = transposed ? mx::transpose(normal({2, 130, 37}, 3, in), {0, 2, 1}) : normal({2, 37, 130}, 3, in);
    auto w = normal({130}, 4, mx::bfloat16);
    return kernel ? nn::normGatedResidual(residual, gate, y, w, 1e-5f)
                  : nn::composed::normGatedResidual(residual, gate, y, w, 1e-5f);
}

// For most of these cases t is the result's dtype and the lambda fixes the inputs' dtype; for the
// gated residuals t is the residual's dtype, which the result follows. The "InPlace" cases have a
// first input of the result's own dtype, so its buffer has the right size to be written over.
INSTANTIATE_TEST_SUITE_P(
    Stages, NnFusedTail,
    ::testing::Values(
        FusedCase{"NormModulateBf16ToF32", mx::float32,
                  [](auto t, bool k) { return normModulateCase(mx::bfloat16, t, k, false); }},
        FusedCase{"NormModulateShiftedF32ToBf16", mx::bfloat16,
                  [](auto t, bool k) { return normModulateCase(mx::float32, t, k, true); }},
        FusedCase{"NormModulateF32", mx::float32,
                  [](auto t, bool k) { return normModulateCase(mx::float32, t, k, false); }},
        FusedCase{"NormRotary128Bf16ToF32", mx::float32,
                  [](auto t, bool k) { return normRotaryCase(mx::bfloat16, t, k, 128, true, false); }},
        FusedCase{"NormRotary64SlicedF32ToBf16", mx::bfloat16,
                  [](auto t, bool k) { return normRotaryCase(mx::float32, t, k, 64, true, true); }},
        FusedCase{"NormRotaryUnweightedF32", mx::float32,
                  [](auto t, bool k) { return normRotaryCase(mx::float32, t, k, 128, false, false); }},
        FusedCase{"SiluGateBf16ToF32", mx::float32, [](auto t, bool k) { return siluGateCase(mx::bfloat16, t, k); }},
        FusedCase{"SiluGateF32InPlace", mx::float32, [](auto t, bool k) { return siluGateCase(mx::float32, t, k); }},
        FusedCase{"SiluGateF32ToBf16", mx::bfloat16, [](auto t, bool k) { return siluGateCase(mx::float32, t, k); }},
        FusedCase{"NormGatedResidualBf16FromF32", mx::bfloat16,
                  [](auto t, bool k) { return normGatedResidualCase(t, mx::float32, k, false); }},
        FusedCase{"NormGatedResidualF32InPlace", mx::float32,
                  [](auto t, bool k) { return normGatedResidualCase(t, mx::float32, k, false); }},
        FusedCase{"NormGatedResidualTransposedBf16", mx::bfloat16,
                  [](auto t, bool k) { return normGatedResidualCase(t, mx::bfloat16, k, true); }}),
    [](const auto& info) { return info.param.name; });

// A row-for-row stage writes over its first input when nothing else holds it (no
// fresh buffer), and over nothing that something else still reads.
TEST(NnFusedTail, WritesOverAnInputOnlyWhenNothingElseHoldsIt) {
    auto b = normal({64, 300}, 2);
    // Computed and evaluated here, so a has a buffer of its own whose address can be followed.
    auto a = mx::multiply(normal({64, 300}, 1), mx::array(4.0f));
    mx::eval(a, b);
    // Evaluated before any stage may overwrite a; a lazy reference would read the buffer too late.
    auto expected = nn::composed::siluGate(a, b, mx::float32);
    mx::eval(expected);
    // A bare address, which does not count as a holder of the buffer.
    const void* buffer = a.data<void>();
    // A second handle on the same buffer: from here the stage must leave it alone.
    auto held = a;
    auto kept = nn::siluGate(a, b, mx::float32);
    mx::eval(kept);
    EXPECT_NE(kept.data<void>(), buffer);
    // The original values are drawn again from the seed, because comparing held with a would
    // compare the buffer with itself.
    EXPECT_LT(maxAbsDiff(held, mx::multiply(normal({64, 300}, 1), mx::array(4.0f))), 1e-6f);
    // Assigning another array drops the second handle. kept has been evaluated and no longer
    // refers to its inputs.
    held = mx::array(0.0f);
    auto donated = nn::siluGate(a, b, mx::float32);
    // Must come between building the stage and evaluating it: the graph now holds the only
    // reference, and reuse is decided when it runs.
    a = mx::array(0.0f);  // the stage's input is its only holder now
    mx::eval(donated);
    // The result lies at the old address, so no fresh buffer was taken; the next check shows that
    // overwriting the input while reading it did not change the values.
    EXPECT_EQ(donated.data<void>(), buffer);
    EXPECT_LT(maxAbsDiff(donated, expected), 1e-5f);
}

// A second instantiation of the same suite, under its own prefix. Here t is the inputs' main dtype
// and no result dtype is passed, unlike the stages above.
INSTANTIATE_TEST_SUITE_P(
    Cases, NnFusedTail,
    ::testing::Values(
        FusedCase{"RmsNormWeighted", mx::float32,
                  [](auto t, bool k) {
                      return rms(t, k, {5, 33, 3840}, false, true);
                  }},
        FusedCase{"RmsNormHeadsBf16", mx::bfloat16,
                  [](auto t, bool k) {
                      return rms(t, k, {3, 7, 30, 128}, false, true);
                  }},
        FusedCase{"RmsNormTransposedBf16", mx::bfloat16,
                  [](auto t, bool k) {
                      // Swapped to [4, 9, 64] inside rms.
                      return rms(t, k, {9, 4, 64}, true, true);
                  }},
        FusedCase{"RmsNormNoWeight", mx::float32,
                  [](auto t, bool k) {
                      // 129 is one more than a power of two, so a vector loop has a single element
                      // left over, and without a weight the plain normalised value is returned.
                      return rms(t, k, {7, 129}, false, false);
                  }},
        FusedCase{"Modulate", mx::float32, [](auto t, bool k) { return modulation(t, k, false); }},
        FusedCase{"ModulateBf16Shifted", mx::bfloat16, [](auto t, bool k) { return modulation(t, k, true); }},
        FusedCase{"GatedResidualBf16", mx::bfloat16, [](auto t, bool k) { return gate(t, k); }},
        FusedCase{"GatedResidual", mx::float32, [](auto t, bool k) { return gate(t, k); }},
        FusedCase{"SiluGate", mx::float32, [](auto t, bool k) { return silu(t, k); }},
        FusedCase{"SiluGateBf16", mx::bfloat16, [](auto t, bool k) { return silu(t, k); }},
        FusedCase{"Rotary128Bf16", mx::bfloat16, [](auto t, bool k) { return rotary(t, k, 128, false); }},
        FusedCase{"Rotary64SlicedHeads", mx::float32, [](auto t, bool k) { return rotary(t, k, 64, true); }},
        FusedCase{"GroupNormSilu", mx::float32, [](auto t, bool k) { return group(t, k, true, true); }},
        FusedCase{"GroupNormBf16", mx::bfloat16, [](auto t, bool k) { return group(t, k, false, true); }},
        FusedCase{"GroupNormPlainSiluBf16", mx::bfloat16, [](auto t, bool k) { return group(t, k, true, false); }}),
    [](const auto& info) { return info.param.name; });

// dtype applies to x, the weight, the bias and the result alike, and the reference is computed in
// float32.
struct ConvCase {
    std::string name;
    int batch, height, width, in, out, kernel, stride, padding;
    mx::Dtype dtype;
    bool bias, transposed;  // transposed: x built [B, W, H, C] and swapped, as a strided view
};

class NnUnfoldedConv : public ::testing::TestWithParam<ConvCase> {};

// Calls the unfolded product directly instead of going through nn::conv2d, so it is tested
// whichever kernel the dispatch would choose on this CPU.
TEST_P(NnUnfoldedConv, MatchesMlxConv2d) {
    const auto& c = GetParam();
    // Built with width before height and then swapped: the shape is [B, H, W, C] either way, but
    // the pixels of a row are no longer adjacent in memory.
    auto x = c.transposed ? mx::swapaxes(normal({c.batch, c.width, c.height, c.in}, 1, c.dtype), 1, 2)
                          : normal({c.batch, c.height, c.width, c.in}, 1, c.dtype);
    // The factor 0.1 keeps the sums small: 3·3·32 = 288 terms of that size add up to about 0.1 ·
    // √288 ≈ 1.7.
    auto w = mx::multiply(normal({c.out, c.kernel, c.kernel, c.in}, 2, c.dtype), mx::array(0.1f, c.dtype));
    std::optional<mx::array> bias;
    if (c.bias) bias = normal({c.out}, 3, c.dtype);
    auto y = nn::unfoldedConv2d(x, w, bias, {c.stride, c.stride}, {c.padding, c.padding}, c.dtype);
    auto expected = mx::conv2d(mx::astype(x, mx::float32), mx::astype(w, mx::float32), {c.stride, c.stride},
                               {c.padding, c.padding});
    // mx::conv2d takes no bias, so it is added to the reference afterwards, one value per output
    // channel.
    if (bias) expected = mx::add(expected, mx::astype(*bias, mx::float32));
    ASSERT_EQ(y.shape(), expected.shape());
    EXPECT_EQ(y.dtype(), c.dtype);
    // Relative to the largest value but never to less than 1, so small outputs are held to an
    // absolute bound.
    float scale = std::max(1.0f, mx::max(mx::abs(expected)).item<float>());
    EXPECT_LT(maxAbsDiff(y, expected) / scale, c.dtype == mx::float32 ? 1e-5f : 8e-3f);
}

// "StrideTwoNoPadding" turns 15×12 into 7×5: (15 − 3)/2 + 1 = 7, and (12 − 3)/2 rounds down to 4,
// plus 1. Its last input column is never read. The 3×3 cases with padding 1 and stride 1 keep
// their size.
INSTANTIATE_TEST_SUITE_P(
    Cases, NnUnfoldedConv,
    ::testing::Values(ConvCase{"ThreeByThree", 1, 13, 17, 8, 12, 3, 1, 1, mx::float32, true, false},
                      ConvCase{"OneByOneBf16", 2, 9, 7, 16, 5, 1, 1, 0, mx::bfloat16, true, false},
                      ConvCase{"StrideTwoNoPadding", 1, 15, 12, 4, 6, 3, 2, 0, mx::float32, false, false},
                      ConvCase{"TransposedInputBf16", 1, 10, 6, 32, 8, 3, 1, 1, mx::bfloat16, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(NnFusedTail, RejectsMismatchedShapes) {
    // Seven weights for a last axis of 8.
    EXPECT_THROW(nn::rmsNorm(normal({2, 8}, 1), normal({7}, 2), 1e-5f), std::invalid_argument);
    // A head dim of 8 needs 4 cosine and sine pairs per position; the table has 3.
    EXPECT_THROW(nn::rotaryInterleaved(normal({1, 4, 2, 8}, 1), normal({4, 3, 2}, 2)), std::invalid_argument);
    // 10 channels do not divide into 3 groups.
    EXPECT_THROW(nn::groupNorm(normal({1, 4, 10}, 1), 3, std::nullopt, std::nullopt, 1e-5f), std::invalid_argument);
    EXPECT_THROW(nn::normRotary(normal({1, 4, 2, 8}, 1), std::nullopt, 1e-5f, normal({4, 3, 2}, 2), mx::float32),
                 std::invalid_argument);
    // A scale of 3 rows cannot broadcast against an x of 2.
    EXPECT_THROW(nn::normModulate(normal({2, 8}, 1), normal({8}, 2), 1e-5f, normal({3, 8}, 3), std::nullopt,
                                  mx::float32),
                 std::invalid_argument);
    // y has one row and the residual two. Ordinary broadcasting would accept that, but this stage
    // must refuse it.
    EXPECT_THROW(nn::normGatedResidual(normal({2, 8}, 1), normal({8}, 2), normal({1, 8}, 3), std::nullopt, 1e-5f),
                 std::invalid_argument);
}

}  // namespace
