// Every convolution shape the VAE runs, in both precisions, against MLX's own
// float32 conv2d. On a CPU without a native bfloat16 kernel `automatic` must be the
// float32 path (ctest also runs this table with oneDNN held to AVX-512 without
// bfloat16).

#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "kit/nn/compute.h"
#include "tests/kit/nn_precision_support.h"
#include "kit/nn/conv2d.h"
#include "kit/nn/convolution.h"
#include "kit/nn/module.h"
#include "kit/nn/packed_weights.h"

namespace mx = mlx::core;
namespace nn = kit::nn;

namespace {

using namespace nn_precision;

struct ConvCase {
    std::string name;
    int batch, height, width, in, out, kernel, stride, padding;
    mx::Dtype dtype;  // of x, the weight and the bias
    bool bias;
    bool transposedInput = false;  // x a transposed view of an NCHW array, as the VAE's first convolution gets it
};

class NnPrecisionConvolution : public ::testing::TestWithParam<std::tuple<ConvCase, Precision>> {};

TEST_P(NnPrecisionConvolution, MatchesMlxInFloat32) {
    const auto& [c, p] = GetParam();
    auto x = mx::astype(c.transposedInput ? mx::transpose(normal({c.batch, c.in, c.height, c.width}, 1), {0, 2, 3, 1})
                                          : normal({c.batch, c.height, c.width, c.in}, 1),
                        c.dtype);
    auto w = mx::astype(mx::multiply(normal({c.out, c.kernel, c.kernel, c.in}, 2), mx::array(0.1f)), c.dtype);
    auto bias = mx::astype(normal({c.out}, 3), c.dtype);
    std::optional<mx::array> b;
    if (c.bias) b = bias;
    mx::eval(x, w, bias);
    auto expected = mx::conv2d(f32(x), f32(w), {c.stride, c.stride}, {c.padding, c.padding});
    if (b) expected = mx::add(expected, f32(*b));
    mx::eval(expected);

    PrecisionScope scope(p.precision);
    auto y = nn::conv2d(x, w, b, {c.stride, c.stride}, {c.padding, c.padding});
    const bool bfloat16 = nn::bfloat16Products() && nativeBfloat16(nn::onednnConvImplementation(
                                                         x.shape(), w.shape(), {c.stride, c.stride},
                                                         {c.padding, c.padding}, true));
    if (bfloat16) EXPECT_STREQ(y.primitive().name(), "kit::nn::OnednnConv");
    // On the float32 path the kernel that runs is the one reported, whatever the
    // result's type (without bfloat16 instructions a plan with bfloat16 results
    // finds only a reference kernel, and the unfolded product would run instead).
    const auto float32 = nn::onednnConvImplementation(x.shape(), w.shape(), {c.stride, c.stride},
                                                      {c.padding, c.padding}, false);
    if (!bfloat16 && nn::kOnednnFloat32Convolutions && !float32.empty() && float32.find("ref") == std::string::npos) {
        EXPECT_STREQ(y.primitive().name(), "kit::nn::OnednnConv") << float32;
    }
    mx::eval(y);
    ASSERT_EQ(y.shape(), expected.shape());
    EXPECT_EQ(y.dtype(), c.dtype);
    // As for products (nn_precision_test.cpp): float32 operands carry float32
    // rounding only; bfloat16 ones a relative error of 2⁻⁹ each, so a sum of
    // k·k·Cin random-signed terms is off by about 2⁻⁸ of its typical size, and 4 %
    // of the rms leaves room for the largest of many such errors. A bfloat16 or
    // float16 result is also rounded once: 2⁻⁸ of the largest value.
    float tolerance = bfloat16 ? 0.04f * rms(expected) : 1e-4f * rms(expected);
    if (c.dtype != mx::float32) tolerance += maxAbs(expected) / 256;
    EXPECT_LT(maxAbs(mx::subtract(f32(y), expected)), tolerance) << nn::computeDescription();
}

// The VAE's shapes (3×3 at 128 channels, the latent's 16 channels in, RGB in and
// out, 1×1 shortcuts, the stride-2 downsampler without padding on odd sides) and
// odd sizes, strides and dtypes around them; images tall enough that a kernel
// working in bands of rows (16 MiB of input each) runs several, the first and last
// with padding rows, for each of two images.
INSTANTIATE_TEST_SUITE_P(
    Table, NnPrecisionConvolution,
    ::testing::Combine(
        ::testing::Values(ConvCase{"Resnet3x3Bf16", 1, 16, 16, 128, 128, 3, 1, 1, mx::bfloat16, true},
                          ConvCase{"LatentInFloat32", 1, 9, 11, 16, 64, 3, 1, 1, mx::float32, true},
                          ConvCase{"RgbOutBf16", 1, 12, 10, 64, 3, 3, 1, 1, mx::bfloat16, true},
                          ConvCase{"RgbInTransposedFloat32", 2, 15, 13, 3, 32, 3, 1, 1, mx::float32, true, true},
                          ConvCase{"Shortcut1x1Bf16", 1, 8, 7, 64, 32, 1, 1, 0, mx::bfloat16, true},
                          // Wide enough that a kernel sums its input channels in several
                          // passes over the result, read straight from MLX's buffers.
                          ConvCase{"WideShortcut1x1Float32", 1, 16, 12, 512, 256, 1, 1, 0, mx::float32, true},
                          ConvCase{"Wide3x3Float32", 1, 12, 10, 512, 256, 3, 1, 1, mx::float32, true},
                          ConvCase{"DownsampleOddBf16", 1, 17, 17, 32, 32, 3, 2, 0, mx::bfloat16, true},
                          ConvCase{"Stride2PaddedFloat32", 1, 16, 14, 24, 40, 3, 2, 1, mx::float32, false},
                          ConvCase{"Float16", 1, 10, 10, 32, 48, 3, 1, 1, mx::float16, true},
                          ConvCase{"BandsFloat32", 2, 520, 1024, 16, 16, 3, 1, 1, mx::float32, true},
                          ConvCase{"BandsStride2Float32", 1, 1041, 1024, 16, 8, 3, 2, 1, mx::float32, false}),
        ::testing::Values(Precision{"Float32", nn::Precision::float32},
                          Precision{"Automatic", nn::Precision::automatic})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// A stored weight of the kernel's operand type is reordered into the kernel's
// layout once, at its stored size, and the packed form goes the moment the
// weight does; a bfloat16 weight on the float32 path is never kept widened.
TEST(NnPrecisionConvolutionPacking, StoredWeightsArePackedAtTheirSizeAndFreedWithThem) {
    PrecisionScope scope(nn::Precision::float32);
    auto x = normal({1, 16, 16, 64}, 1);
    mx::eval(x);
    const auto before = nn::packedWeightBytes();
    const std::size_t stored = 64 * 9 * 64 * sizeof(float);
    {
        auto w = mx::multiply(normal({64, 3, 3, 64}, 2), mx::array(0.1f));
        mx::eval(w);
        auto first = nn::conv2d(x, w, std::nullopt, {1, 1}, {1, 1});
        mx::eval(first);
        const auto packed = nn::packedWeightBytes();
        EXPECT_GE(packed, before + stored);
        EXPECT_LT(packed, before + 2 * stored);
        auto second = nn::conv2d(x, w, std::nullopt, {1, 1}, {1, 1});
        mx::eval(second);
        EXPECT_EQ(nn::packedWeightBytes(), packed) << "packed once";
        EXPECT_TRUE(mx::array_equal(first, second).item<bool>());
    }
    EXPECT_EQ(nn::packedWeightBytes(), before) << "freed with the weight, before any other convolution";

    auto w16 = mx::astype(mx::multiply(normal({64, 3, 3, 64}, 2), mx::array(0.1f)), mx::bfloat16);
    mx::eval(w16);
    auto y = nn::conv2d(x, w16, std::nullopt, {1, 1}, {1, 1});
    mx::eval(y);
    EXPECT_EQ(nn::packedWeightBytes(), before) << "a bfloat16 weight is not kept as float32";
    auto expected = mx::conv2d(x, f32(w16), {1, 1}, {1, 1});
    EXPECT_LT(maxAbs(mx::subtract(y, expected)), 1e-3f * maxAbs(expected));
}

// A layer's packed forms go when the network releases them, when the layer gets
// other weights, and when it is dropped; a released one is packed again on use.
TEST(NnPrecisionConvolutionPacking, LayersReleaseTheirPackedWeights) {
    PrecisionScope scope(nn::Precision::float32);
    auto x = normal({1, 8, 8, 32}, 1);
    mx::eval(x);
    const auto before = nn::packedWeightBytes();
    auto layer = std::make_shared<nn::Conv2d>(32, 48, 3, 1, 1);
    mx::eval(layer->weight, *layer->bias);
    auto run = [&] { mx::eval((*layer)(x)); };

    run();
    const auto packed = nn::packedWeightBytes();
    EXPECT_GT(packed, before);
    nn::releasePackedWeights(*layer);
    EXPECT_EQ(nn::packedWeightBytes(), before) << "released with the network";
    run();
    EXPECT_EQ(nn::packedWeightBytes(), packed) << "packed again when used";

    auto views = layer->weight;  // another handle on the same weight keeps it, and its packing
    layer->weight = nn::zerosView(layer->weight);
    EXPECT_EQ(nn::packedWeightBytes(), packed);
    views = mx::array(0.0f);
    EXPECT_EQ(nn::packedWeightBytes(), before) << "freed once the weight's last holder lets it go";

    layer->weight = mx::multiply(normal({48, 3, 3, 32}, 4), mx::array(0.1f));
    mx::eval(layer->weight);
    run();
    EXPECT_EQ(nn::packedWeightBytes(), packed);
    layer.reset();
    EXPECT_EQ(nn::packedWeightBytes(), before) << "freed with the layer";
}

// The process's threads, as the kernel lists them.
std::size_t processThreads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A convolution runs on the chosen thread count, like the products: oneDNN's
// convolution kernels take their team when their plan is made, on the thread that
// builds the graph, whose own default is every core.
TEST(NnPrecisionConvolutionPacking, RunsOnTheChosenThreadCount) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "too few cores to tell two threads from all";
    PrecisionScope scope(nn::Precision::float32);
    nn::setComputeThreads(2);
    // Warm up on two threads: MLX's stream thread, kit/nn's pool, a team of two.
    auto x = normal({1, 40, 24, 16}, 1);
    auto w = mx::multiply(normal({16, 3, 3, 16}, 2), mx::array(0.1f));
    mx::eval(x, w, nn::linearProduct(normal({8, 64}, 3), normal({32, 64}, 4)));
    const std::size_t before = processThreads();
    mx::eval(nn::conv2d(x, w, std::nullopt, {1, 1}, {1, 1}));  // a shape no test planned before
    const std::size_t after = processThreads();
    nn::setComputeThreads(0);
    EXPECT_LE(after, before + 1) << "threads before the convolution: " << before << ", after: " << after;
}

TEST(NnPrecisionConvolutionPacking, NamesTheKernelThatRuns) {
    PrecisionScope scope(nn::Precision::automatic);
    auto float32 = nn::onednnConvImplementation({1, 64, 64, 128}, {128, 3, 3, 128}, {1, 1}, {1, 1}, false);
    std::cout << "float32 3x3 convolution 64x64 128->128: " << float32 << "\n";
    EXPECT_EQ(float32.find("ref"), std::string::npos) << float32;
    if (!nn::bfloat16Products())
        GTEST_SKIP() << "skipped: no native bfloat16 kernel on this CPU (" << nn::computeDescription() << ")";
    auto bfloat16 = nn::onednnConvImplementation({1, 64, 64, 128}, {128, 3, 3, 128}, {1, 1}, {1, 1}, true);
    std::cout << "bfloat16 3x3 convolution 64x64 128->128: " << bfloat16 << "\n";
    EXPECT_TRUE(nativeBfloat16(bfloat16)) << bfloat16;
}

TEST(NnPrecisionConvolutionPacking, RejectsMismatchedShapes) {
    auto x = mx::zeros({1, 8, 8, 4}), w = mx::zeros({8, 3, 3, 5});
    EXPECT_THROW(nn::conv2d(x, w, std::nullopt, {1, 1}, {1, 1}), std::invalid_argument);
    EXPECT_THROW(nn::conv2d(mx::zeros({8, 8, 4}), mx::zeros({8, 3, 3, 4}), std::nullopt, {1, 1}, {1, 1}),
                 std::invalid_argument);
}

}  // namespace
