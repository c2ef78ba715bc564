// Every product kit/nn runs, in both precisions, against MLX's own float32 result.
// On a CPU without a native bfloat16 kernel `automatic` must be the float32 path
// (ctest also runs this table with oneDNN held to AVX-512 without bfloat16), and
// the float32 path is run again with the strip product held off.

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "kit/nn/compute.h"
#include "kit/nn/matrix_product.h"
#include "tests/kit/nn_precision_support.h"

namespace mx = mlx::core;
namespace nn = kit::nn;

namespace {

using nn_precision::maxAbs;
using nn_precision::normal;
using nn_precision::Precision;
using nn_precision::PrecisionScope;
using nn_precision::rms;

enum class Kind { linear, linearUnevaluated, quantized8, quantized4, matmul };

struct ProductCase {
    std::string name;
    Kind kind;
    int rows, in, out;
    mx::Dtype dtype;  // of x and the weight
    bool bias;
};

class NnPrecision : public ::testing::TestWithParam<std::tuple<ProductCase, Precision>> {};

TEST_P(NnPrecision, ProductsMatchMlxInFloat32) {
    const auto& [c, p] = GetParam();
    auto x = mx::astype(normal({2, c.rows, c.in}, 1), c.dtype);
    auto w = mx::astype(normal({c.out, c.in}, 2), c.dtype);
    auto bias = mx::astype(normal({c.out}, 3), c.dtype);
    std::optional<mx::array> b;
    if (c.bias) b = bias;
    const bool quantized = c.kind == Kind::quantized8 || c.kind == Kind::quantized4;
    std::vector<mx::array> q;
    if (quantized) {
        q = mx::quantize(w, c.kind == Kind::quantized8 ? 64 : 32, c.kind == Kind::quantized8 ? 8 : 4, "affine");
        // The weight the quantized one stands for, from float32 scales and biases (in
        // their own dtype MLX would round each element to it).
        w = mx::dequantize(q[0], mx::astype(q[1], mx::float32), mx::astype(q[2], mx::float32),
                           c.kind == Kind::quantized8 ? 64 : 32, c.kind == Kind::quantized8 ? 8 : 4, "affine",
                           std::nullopt, mx::float32);
    }
    mx::eval(x, w, bias);
    if (quantized) mx::eval(q);
    auto f32 = [](const mx::array& a) { return mx::astype(a, mx::float32); };
    auto expected = mx::matmul(f32(x), mx::transpose(f32(w)));
    if (b) expected = mx::add(expected, f32(*b));
    mx::eval(expected);

    PrecisionScope scope(p.precision, p.strips);
    if (!p.strips)
        EXPECT_EQ(nn::productImplementation(2 * c.rows, c.in, c.out, quantized ? mx::uint32 : c.dtype,
                                            quantized ? (c.kind == Kind::quantized8 ? 8 : 4) : 0)
                      .find("strips"),
                  std::string::npos);
    std::optional<mx::array> y;
    switch (c.kind) {
        case Kind::linear: y = nn::linearProduct(x, w, b); break;
        case Kind::linearUnevaluated: y = nn::linearProduct(x, mx::multiply(w, mx::array(1.0f, c.dtype)), b); break;
        case Kind::quantized8: y = nn::quantizedLinearProduct(x, q[0], q[1], q[2], 64, 8, "affine", b); break;
        case Kind::quantized4: y = nn::quantizedLinearProduct(x, q[0], q[1], q[2], 32, 4, "affine", b); break;
        case Kind::matmul: y = nn::matmul(x, mx::transpose(w)); break;
    }
    const bool onMatrixEngine = nn::bfloat16Products() && c.rows * 2 >= nn::kMatrixEngineMinRows;
    if (onMatrixEngine) EXPECT_STREQ(y->primitive().name(), "kit::nn::Bfloat16Product");
    mx::eval(*y);
    ASSERT_EQ(y->shape(), expected.shape());
    EXPECT_EQ(y->dtype(), c.dtype);
    // float32 operands: float32 rounding only. bfloat16 operands carry a relative
    // error of 2⁻⁹ each, so each term of a sum of K random-signed terms is off by
    // about 2⁻⁸ of itself and the sum by about 2⁻⁸ of its typical size (rms);
    // 4 % of the rms leaves room for the largest of a few thousand such errors.
    // A bfloat16 result is also rounded once: 2⁻⁸ of the largest value.
    float tolerance = onMatrixEngine ? 0.04f * rms(expected) : 1e-4f * rms(expected);
    if (c.dtype == mx::bfloat16) tolerance += maxAbs(expected) / 256;
    EXPECT_LT(maxAbs(mx::subtract(f32(*y), expected)), tolerance) << nn::computeDescription();
}

// Shapes: a few rows (dot products), enough rows to use and pack a stored weight,
// sizes that are not whole blocks of the blocked layout, a quantized weight in
// several panels, and every input kind.
INSTANTIATE_TEST_SUITE_P(
    Table, NnPrecision,
    ::testing::Combine(
        ::testing::Values(ProductCase{"FewRowsBf16", Kind::linear, 2, 96, 80, mx::bfloat16, true},
                          ProductCase{"StoredBf16", Kind::linear, 40, 256, 192, mx::bfloat16, true},
                          ProductCase{"PackedBf16", Kind::linear, nn::kPackMinRows / 2, 256, 192, mx::bfloat16, true},
                          ProductCase{"StoredOddSizesBf16", Kind::linear, 17, 72, 100, mx::bfloat16, false},
                          // Rows, a width and features that are no whole blocks of the
                          // strip product's kernels (6 rows, 8 elements, 16 features).
                          ProductCase{"StoredOddWidthBf16", Kind::linear, 7, 75, 37, mx::bfloat16, true},
                          ProductCase{"StoredFloat32", Kind::linear, 33, 128, 64, mx::float32, true},
                          ProductCase{"ComputedWeight", Kind::linearUnevaluated, 12, 72, 100, mx::bfloat16, true},
                          ProductCase{"EightBitFewRows", Kind::quantized8, 3, 128, 64, mx::bfloat16, true},
                          ProductCase{"EightBit", Kind::quantized8, 40, 256, 96, mx::bfloat16, true},
                          // Wide enough for several panels of the dequantized weight and a
                          // partial last one, on either path; rows past the tiled products'.
                          ProductCase{"EightBitPanels", Kind::quantized8, 200, 4096, 1100, mx::bfloat16, true},
                          // x larger than the strip product takes at a time (several chunks of rows).
                          ProductCase{"EightBitRowChunks", Kind::quantized8, 600, 2048, 100, mx::bfloat16, true},
                          ProductCase{"FourBit", Kind::quantized4, 20, 128, 80, mx::bfloat16, false},
                          ProductCase{"EightBitFloat32", Kind::quantized8, 24, 128, 64, mx::float32, false},
                          ProductCase{"MatmulBf16", Kind::matmul, 24, 64, 48, mx::bfloat16, false},
                          ProductCase{"MatmulFloat32", Kind::matmul, 24, 64, 48, mx::float32, false}),
        // Without the strip product: the products of a CPU with AVX-512 or without AVX2.
        ::testing::Values(Precision{"Float32", nn::Precision::float32},
                          Precision{"Automatic", nn::Precision::automatic},
                          Precision{"Float32WithoutStrips", nn::Precision::float32, false})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// A stored weight is packed once, by its first product with enough rows, and the
// packed form goes with the weight.
TEST(NnPrecisionPacking, StoredWeightsArePackedOnceAndReleasedWithTheLayer) {
    PrecisionScope scope(nn::Precision::automatic);
    if (!nn::bfloat16Products())
        GTEST_SKIP() << "skipped: no native bfloat16 kernel on this CPU (" << nn::computeDescription() << ")";
    auto x = mx::astype(normal({nn::kPackMinRows, 512}, 1), mx::bfloat16);
    const auto before = nn::packedWeightBytes();
    {
        auto w = mx::astype(normal({384, 512}, 2), mx::bfloat16);
        mx::eval(x, w);
        auto first = nn::linearProduct(x, w);
        mx::eval(first);
        const auto packed = nn::packedWeightBytes();
        EXPECT_GE(packed, before + 384 * 512 * 2);
        auto second = nn::linearProduct(x, w);
        mx::eval(second);
        EXPECT_EQ(nn::packedWeightBytes(), packed);
        EXPECT_TRUE(mx::array_equal(first, second).item<bool>());
    }
    EXPECT_EQ(nn::packedWeightBytes(), before) << "freed with the weight, before any other product";
}

TEST(NnPrecisionPacking, NamesTheKernelThatRuns) {
    PrecisionScope scope(nn::Precision::automatic);
    if (!nn::bfloat16Products())
        GTEST_SKIP() << "skipped: no native bfloat16 kernel on this CPU (" << nn::computeDescription() << ")";
    auto name = nn::bfloat16ProductImplementation(1152, 3840, 3840);
    std::cout << "bfloat16 product 1152x3840x3840: " << name << "\n";
    EXPECT_TRUE(nn_precision::nativeBfloat16(name)) << name;
}

// A layer whose weights were never loaded, or were cleared, holds zero views: a
// single element broadcast to the weight's shape. Products must read them through
// their strides (never pack or copy them as dense rows) and give zeros.
TEST(NnPrecisionPacking, BroadcastWeightsMultiplyAsZerosInBothPrecisions) {
    for (auto precision : {nn::Precision::float32, nn::Precision::automatic}) {
        PrecisionScope scope(precision);
        for (int rows : {4, nn::kPackMinRows}) {
            auto x = mx::astype(normal({rows, 256}, 1), mx::bfloat16);
            auto zeros = [](mx::Shape shape, mx::Dtype dtype) {
                return mx::broadcast_to(mx::zeros({}, dtype), std::move(shape));
            };
            auto w = zeros({128, 256}, mx::bfloat16);
            auto q = mx::quantize(mx::astype(normal({128, 256}, 2), mx::bfloat16), 64, 8, "affine");
            auto qw = zeros(q[0].shape(), q[0].dtype());
            auto scales = zeros(q[1].shape(), q[1].dtype()), biases = zeros(q[2].shape(), q[2].dtype());
            mx::eval(x, w, qw, scales, biases);
            auto dense = nn::linearProduct(x, w, zeros({128}, mx::bfloat16));
            auto quantized = nn::quantizedLinearProduct(x, qw, scales, biases, 64, 8, "affine");
            mx::eval(dense, quantized);
            EXPECT_EQ(maxAbs(dense), 0.0f) << rows << " rows, " << nn::computeDescription();
            EXPECT_EQ(maxAbs(quantized), 0.0f) << rows << " rows, " << nn::computeDescription();
        }
    }
}

}  // namespace
