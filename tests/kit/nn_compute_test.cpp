// The CPU compute path: chunked attention and the two quantized product paths
// agree with MLX's own reference operations.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "kit/nn/attention.h"
#include "kit/nn/compute.h"

namespace mx = mlx::core;
namespace nn = kit::nn;

namespace {

// Both sides are widened to float32 before the subtraction, so a bfloat16 result meets its float32
// reference without the difference itself being rounded. MLX arrays are lazy; item() is what
// forces both graphs to run. The subtraction broadcasts, so a wrong shape that still broadcasts
// would go unseen here and shapes need their own check.
float maxAbsDiff(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

// The explicit key makes a draw depend on shape and seed alone, not on which tests ran before.
mx::array normal(mx::Shape shape, int seed) { return mx::random::normal(shape, mx::float32, mx::random::key(seed)); }

// maskMode goes to the attention calls as it stands, while maskKind decides which mask array is
// built. The two must agree: a case with a maskKind needs maskMode "array". kvHeads below heads
// means that several query heads share one key/value head.
struct AttentionCase {
    std::string name;
    int batch, heads, kvHeads, queryLength, keyLength;
    std::string maskMode;
    std::string maskKind;  // "", "additive" [1, 1, Lq, Lk], "boolean" [B, 1, 1, Lk]
};

class NnChunkedAttention : public ::testing::TestWithParam<AttentionCase> {};

// One set of inputs goes through MLX's attention, the composed form with a byte budget, and the
// general entry point. The composed form then runs again on bfloat16 copies.
TEST_P(NnChunkedAttention, MatchesUnchunkedReference) {
    const auto& c = GetParam();
    const int headDim = 16;
    auto q = normal({c.batch, c.heads, c.queryLength, headDim}, 1);
    auto k = normal({c.batch, c.kvHeads, c.keyLength, headDim}, 2);
    auto v = normal({c.batch, c.kvHeads, c.keyLength, headDim}, 3);
    std::optional<mx::array> mask;
    if (c.maskKind == "additive") mask = normal({1, 1, c.queryLength, c.keyLength}, 4);
    if (c.maskKind == "boolean") {
        // Every row keeps its first key, so no row is fully masked.
        auto keep = mx::greater(normal({c.batch, 1, 1, c.keyLength}, 5), mx::array(0.0f));
        mask = mx::logical_or(keep, mx::reshape(mx::equal(mx::arange(c.keyLength), mx::array(0)), {1, 1, 1, -1}));
    }
    // 1/√headDim for the head dim of 16.
    float scale = 0.25f;
    auto reference = mx::fast::scaled_dot_product_attention(q, k, v, scale, c.maskMode, mask);
    // Three query rows per chunk: several chunks and a short last one.
    std::size_t rowBytes = std::size_t(c.batch) * c.heads * c.keyLength * sizeof(float);
    // In the "NoMask" case a query row of scores takes 2·3·10·4 = 240 bytes, so the budget is 720
    // and the 10 rows split 3, 3, 3, 1.
    auto chunked = nn::composedAttention(q, k, v, scale, c.maskMode, mask, 3 * rowBytes);
    auto whole = nn::scaledDotProductAttention(q, k, v, scale, c.maskMode, mask);
    ASSERT_EQ(chunked.shape(), reference.shape());
    EXPECT_LT(maxAbsDiff(chunked, reference), 1e-4f);
    EXPECT_LT(maxAbsDiff(whole, reference), 1e-4f);

    // Half-precision inputs compute in float32 and come back in their own dtype.
    auto bf = [](const mx::array& a) { return mx::astype(a, mx::bfloat16); };
    std::optional<mx::array> bfMask;
    // A boolean mask stays boolean: as bfloat16 its true and false would become 1 and 0 added to
    // the scores instead of choosing keys.
    if (mask) bfMask = mask->dtype() == mx::bool_ ? *mask : bf(*mask);
    auto half = nn::composedAttention(bf(q), bf(k), bf(v), scale, c.maskMode, bfMask, 3 * rowBytes);
    EXPECT_EQ(half.dtype(), mx::bfloat16);
    // The reference used unrounded inputs, so this bound also covers rounding q, k and v to
    // bfloat16: a value between 2 and 4 moves by up to 2⁻⁷.
    EXPECT_LT(maxAbsDiff(half, reference), 0.1f);
}

// With fewer queries than keys the causal mask lines up the last query with the last key: for 7
// queries and 12 keys, query i sees keys 0 to i + 5.
INSTANTIATE_TEST_SUITE_P(Cases, NnChunkedAttention,
                         ::testing::Values(AttentionCase{"NoMask", 2, 3, 3, 10, 10, "", ""},
                                           AttentionCase{"CausalShorterQuery", 1, 2, 2, 7, 12, "causal", ""},
                                           AttentionCase{"AdditiveMask", 2, 2, 2, 11, 9, "array", "additive"},
                                           AttentionCase{"BooleanKeyMask", 2, 2, 2, 8, 13, "array", "boolean"},
                                           AttentionCase{"GroupedKeys", 1, 4, 2, 9, 9, "causal", ""}),
                         [](const auto& info) { return info.param.name; });

// In order: 3 query heads that 2 key heads cannot share evenly, mode "array" without a mask, and a
// mode that does not exist.
TEST(NnChunkedAttention, RejectsMismatchedInputs) {
    auto q = normal({1, 3, 4, 8}, 1), k = normal({1, 2, 4, 8}, 2);
    EXPECT_THROW(nn::scaledDotProductAttention(q, k, k, 1.0f), std::invalid_argument);
    EXPECT_THROW(nn::scaledDotProductAttention(q, q, q, 1.0f, "array"), std::invalid_argument);
    EXPECT_THROW(nn::scaledDotProductAttention(q, q, q, 1.0f, "sliding"), std::invalid_argument);
}

struct QuantizedCase {
    std::string name;
    int rows, groupSize, bits;
    std::string mode;
};

class NnQuantizedProduct : public ::testing::TestWithParam<QuantizedCase> {};

// Both paths (MLX's kernel for few rows, dequantize + GEMM otherwise) give x · dequantized(w)ᵀ + bias.
TEST_P(NnQuantizedProduct, MatchesDequantizedProduct) {
    const auto& c = GetParam();
    auto w = mx::astype(normal({48, 128}, 1), mx::bfloat16);
    auto x = mx::astype(normal({1, c.rows, 128}, 2), mx::bfloat16);
    auto bias = mx::astype(normal({48}, 3), mx::bfloat16);
    auto q = mx::quantize(w, c.groupSize, c.bits, c.mode);
    std::optional<mx::array> biases;
    // Affine quantization returns codes, scales and biases; mxfp4 has no biases, so q[2] must not
    // be read there.
    if (q.size() > 2) biases = q[2];
    auto dense = mx::dequantize(q[0], q[1], biases, c.groupSize, c.bits, c.mode, std::nullopt, mx::float32);
    auto expected =
        mx::add(mx::matmul(mx::astype(x, mx::float32), mx::transpose(dense)), mx::astype(bias, mx::float32));
    auto y = nn::quantizedLinearProduct(x, q[0], q[1], biases, c.groupSize, c.bits, c.mode, bias);
    EXPECT_EQ(y.dtype(), mx::bfloat16);
    EXPECT_EQ(y.shape(), (mx::Shape{1, c.rows, 48}));
    // bfloat16 output: relative error of a few ulps of values of size ~ sqrt(128).
    EXPECT_LT(maxAbsDiff(y, expected), 0.25f);
}

// The row counts sit on either side of the dispatch limit and are derived from its constant, so
// they follow when it changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NnQuantizedProduct,
    ::testing::Values(QuantizedCase{"OneRow8Bit", 1, 64, 8, "affine"},
                      QuantizedCase{"ManyRows8Bit", nn::kQuantizedKernelMaxRows + 1, 64, 8, "affine"},
                      QuantizedCase{"OneRow4Bit", 1, 32, 4, "affine"},
                      QuantizedCase{"ManyRows4Bit", nn::kQuantizedKernelMaxRows + 1, 32, 4, "affine"},
                      QuantizedCase{"OneRowMxfp4", 1, 32, 4, "mxfp4"},
                      QuantizedCase{"ManyRowsMxfp4", nn::kQuantizedKernelMaxRows + 1, 32, 4, "mxfp4"}),
    [](const auto& info) { return info.param.name; });

// A product over zero features is an empty sum, so its elements must be 0, or exactly the bias
// when there is one.
TEST(NnProducts, EmptyOperandsGiveEmptyOrZeroResults) {
    // A style adapter of rank 0 feeds its up-projection rows of no features; the
    // row count was divided by that width.
    struct Case {
        mx::Shape x, w;
        mx::Shape expected;
    };
    for (const auto& c : {Case{{2, 5, 0}, {7, 0}, {2, 5, 7}}, Case{{0, 16}, {7, 16}, {0, 7}},
                          Case{{3, 16}, {0, 16}, {3, 0}}, Case{{300, 0}, {64, 0}, {300, 64}}}) {
        SCOPED_TRACE(::testing::PrintToString(c.x) + " · " + ::testing::PrintToString(c.w) + "ᵀ");
        for (auto dtype : {mx::float32, mx::bfloat16}) {
            auto x = mx::zeros(c.x, dtype), w = mx::zeros(c.w, dtype);
            auto y = nn::linearProduct(x, w);
            EXPECT_EQ(y.shape(), c.expected);
            EXPECT_EQ(y.dtype(), dtype);
            // A maximum over no elements does not exist, so results without elements are checked
            // by shape and dtype only.
            if (y.size() > 0) EXPECT_EQ(mx::max(mx::abs(mx::astype(y, mx::float32))).item<float>(), 0.0f);
            auto bias = mx::ones({c.w[0]}, dtype);
            auto withBias = nn::linearProduct(x, w, bias);
            EXPECT_EQ(withBias.shape(), c.expected);
            if (withBias.size() > 0) EXPECT_EQ(mx::min(mx::astype(withBias, mx::float32)).item<float>(), 1.0f);
            auto product = nn::matmul(x, mx::transpose(w));
            EXPECT_EQ(product.shape(), c.expected);
            // The shape is known from the graph alone; only evaluation runs the product on empty
            // operands.
            mx::eval(product);
        }
    }
}

}  // namespace
