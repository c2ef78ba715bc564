// Small hand-computed cases in PyTorch's layout conventions.

#include <gtest/gtest.h>

#include "kit/nn/activations.h"
#include "kit/nn/conv2d.h"
#include "kit/nn/norms.h"

namespace mx = mlx::core;
using namespace kit::nn;

namespace {

std::vector<float> values(const mx::array& a) {
    auto f = mx::astype(mx::reshape(a, {-1}), mx::float32);
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-4f) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

TEST(NnGroupNorm, GroupsContiguousChannelsLikePyTorch) {
    // One sample, two positions, four channels, two groups: group 0 = channels 0,1.
    // Channels-last x[b, pos, c]:
    //   pos 0: 1 2 10 20      pos 1: 3 4 30 40
    GroupNorm norm(2, 4, 0.0f, true);
    norm.weight = mx::array({1.0f, 2.0f, 1.0f, 1.0f});
    norm.bias = mx::array({0.0f, 0.0f, 0.0f, 5.0f});
    auto x = mx::array({1.f, 2.f, 10.f, 20.f, 3.f, 4.f, 30.f, 40.f}, {1, 2, 4});
    // Group 0 = {1,2,3,4}: mean 2.5, var 1.25. Group 1 = {10,20,30,40}: mean 25, var 125.
    float s0 = 1.0f / std::sqrt(1.25f), s1 = 1.0f / std::sqrt(125.0f);
    std::vector<float> want{(1 - 2.5f) * s0, 2 * (2 - 2.5f) * s0, (10 - 25.f) * s1, (20 - 25.f) * s1 + 5,
                            (3 - 2.5f) * s0, 2 * (4 - 2.5f) * s0, (30 - 25.f) * s1, (40 - 25.f) * s1 + 5};
    expectNear(values(norm(x)), want);
    // The dtype of the input is kept.
    EXPECT_EQ(norm(mx::astype(x, mx::bfloat16)).dtype(), mx::bfloat16);
}

struct ConvCase {
    const char* name;
    int in, out, kernel, stride, padding;
    std::vector<float> torchWeight;  // [out, in, kh, kw]
    std::vector<float> input;        // channels last [1, H, W, in]
    int height, width;
    std::vector<float> expected;  // channels last
};

class NnConv2d : public ::testing::TestWithParam<ConvCase> {};

TEST_P(NnConv2d, MatchesHandComputedPyTorchResults) {
    const auto& c = GetParam();
    Conv2d conv(c.in, c.out, c.kernel, c.stride, c.padding, false);
    // The loaders transpose PyTorch's [out, in, kh, kw] with axes [0, 2, 3, 1].
    auto torchW = mx::array(c.torchWeight.data(), {c.out, c.in, c.kernel, c.kernel});
    conv.update(std::map<std::string, mx::array>{{"weight", mx::transpose(torchW, {0, 2, 3, 1})}});
    auto x = mx::array(c.input.data(), {1, c.height, c.width, c.in});
    expectNear(values(conv(x)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NnConv2d,
    ::testing::Values(
        // 3x3 ramp 1..9, kernel [[1,0],[0,-1]]: x[i][j] - x[i+1][j+1] = -4 everywhere.
        ConvCase{
            "diagonal_difference", 1, 1, 2, 1, 0, {1, 0, 0, -1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3, {-4, -4, -4, -4}},
        // Two input channels, 1x1 kernel [a=2, b=-1]: 2·c0 − c1 per pixel.
        ConvCase{"channel_order", 2, 1, 1, 1, 0, {2, -1}, {1, 10, 2, 20}, 1, 2, {-8, -16}},
        // Stride 2 with padding 1, 3x3 all-ones kernel over a 4x4 ramp 1..16.
        ConvCase{
            "stride_and_padding",
            1,
            1,
            3,
            2,
            1,
            std::vector<float>(9, 1.0f),
            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
            4,
            4,
            {1 + 2 + 5 + 6, 2 + 3 + 4 + 6 + 7 + 8, 5 + 6 + 9 + 10 + 13 + 14, 6 + 7 + 8 + 10 + 11 + 12 + 14 + 15 + 16}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NnUpsample, NearestDoublesEachPixel) {
    auto x = mx::array({1.f, 2.f, 3.f, 4.f}, {1, 2, 2, 1});
    expectNear(values(upsampleNearest(x, 2)), {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4});
}

TEST(NnNorms, RmsAndLayerNorm) {
    auto x = mx::array({3.f, 4.f}, {1, 2});
    RMSNorm rms(2, 0.0f);
    float r = std::sqrt((9.f + 16.f) / 2.f);
    expectNear(values(rms(x)), {3 / r, 4 / r});
    LayerNorm plain(2, 0.0f, false);
    expectNear(values(plain(x)), {-1, 1});
    EXPECT_TRUE(plain.parameters().empty());
}

}  // namespace
