// Proves that the MLX operations the engine relies on run here on the CPU.

#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace mx = mlx::core;

namespace {

// Both sides are cast to float32 so that results of different precision can be compared. item()
// forces the lazy graph to run, so the operation under test really executes here.
float maxAbsDiff(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

TEST(MlxProbe, MatmulFloat32AndBfloat16) {
    auto a = mx::random::normal({64, 96}, mx::float32, mx::random::key(1));
    auto b = mx::random::normal({96, 48}, mx::float32, mx::random::key(2));
    auto f32 = mx::matmul(a, b);
    auto bf16 = mx::matmul(mx::astype(a, mx::bfloat16), mx::astype(b, mx::bfloat16));
    EXPECT_EQ(bf16.dtype(), mx::bfloat16);
    EXPECT_EQ(f32.shape(), (mx::Shape{64, 48}));
    // bfloat16 keeps only 8 significant bits and each output sums 96 products, so the bound is
    // loose: it catches wrong results, not rounding.
    EXPECT_LT(maxAbsDiff(f32, bf16), 0.5f);
}

struct QuantCase {
    const char* name;
    int groupSize;
    int bits;
    const char* mode;
    float tolerance;  // relative to the output's scale
};

class MlxQuantProbe : public ::testing::TestWithParam<QuantCase> {};

TEST_P(MlxQuantProbe, QuantizeDequantizeAndQuantizedMatmul) {
    const auto& c = GetParam();
    auto w = mx::random::normal({128, 256}, mx::float32, mx::random::key(3));
    auto x = mx::random::normal({4, 256}, mx::float32, mx::random::key(4));
    auto q = mx::quantize(w, c.groupSize, c.bits, c.mode);
    // The affine mode returns weights, scales and biases, while mxfp4 returns no biases. The
    // optional stays empty then, because indexing q[2] would run past the end.
    std::optional<mx::array> biases;
    if (q.size() > 2) biases = q[2];
    auto deq = mx::dequantize(q[0], q[1], biases, c.groupSize, c.bits, c.mode);
    EXPECT_EQ(deq.shape(), w.shape());
    // The largest absolute error is compared directly with the tolerance. The weights are drawn
    // from a unit normal, so their scale is about 1.
    EXPECT_LT(maxAbsDiff(deq, w), c.tolerance);
    auto y = mx::quantized_matmul(x, q[0], q[1], biases, true, c.groupSize, c.bits, c.mode);
    // The reference multiplies by the dequantized weights, not by w, so the loss from quantizing
    // cancels out and a tight bound can hold. The transpose mirrors the true flag above: {4, 256}
    // times {256, 128} gives {4, 128}.
    auto reference = mx::matmul(x, mx::transpose(deq));
    EXPECT_LT(maxAbsDiff(y, reference), 1e-2f);
}

INSTANTIATE_TEST_SUITE_P(Modes, MlxQuantProbe,
                         ::testing::Values(QuantCase{"affine8_g32", 32, 8, "affine", 0.05f},
                                           QuantCase{"affine8_g64", 64, 8, "affine", 0.05f},
                                           QuantCase{"mxfp4_g32", 32, 4, "mxfp4", 1.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MlxProbe, ScaledDotProductAttentionWithAdditiveMask) {
    auto q = mx::random::normal({1, 2, 5, 8}, mx::float32, mx::random::key(5));
    auto k = mx::random::normal({1, 2, 7, 8}, mx::float32, mx::random::key(6));
    auto v = mx::random::normal({1, 2, 7, 8}, mx::float32, mx::random::key(7));
    // Mask out the last three keys.
    auto mask = mx::concatenate({mx::zeros({5, 4}), mx::full({5, 3}, -std::numeric_limits<float>::infinity())}, 1);
    // The usual attention scale, one over the square root of the head width, which is the last
    // axis of q and k.
    float scale = 1.0f / std::sqrt(8.0f);
    auto out = mx::fast::scaled_dot_product_attention(q, k, v, scale, "array", mask);
    // The mask is added before the softmax, where minus infinity turns into a weight of exactly
    // zero. Its {5, 7} shape, queries by keys, broadcasts over batch and heads.
    auto scores = mx::add(mx::multiply(mx::matmul(q, mx::transpose(k, {0, 1, 3, 2})), mx::array(scale)), mask);
    auto reference = mx::matmul(mx::softmax(scores, -1), v);
    EXPECT_LT(maxAbsDiff(out, reference), 1e-4f);
}

TEST(MlxProbe, Conv2dChannelsLast) {
    // The input is batch, height, width, channels and the kernel is output, height, width, input.
    // Stride 1 with padding 1 keeps the 4 by 4 size, and two filters give two output channels.
    auto x = mx::ones({1, 4, 4, 3});
    auto w = mx::ones({2, 3, 3, 3});
    auto y = mx::conv2d(x, w, {1, 1}, {1, 1});
    EXPECT_EQ(y.shape(), (mx::Shape{1, 4, 4, 2}));
    // With two channels per pixel, flat index 10 is channel 0 of pixel 5, which is row 1, column 1
    // and so clear of the padding.
    auto flat = mx::reshape(y, {-1});
    EXPECT_FLOAT_EQ(mx::take(flat, 0).item<float>(), 12.0f);   // a corner sees 2·2·3 ones
    EXPECT_FLOAT_EQ(mx::take(flat, 10).item<float>(), 27.0f);  // an inner pixel sees 3·3·3
}

TEST(MlxProbe, RandomNormalIsKeyedBySeed) {
    // The key alone determines the draw: no global random state is involved, so equal seeds must
    // repeat exactly.
    auto a = mx::random::normal({16}, mx::float32, mx::random::key(42));
    auto b = mx::random::normal({16}, mx::float32, mx::random::key(42));
    auto c = mx::random::normal({16}, mx::float32, mx::random::key(43));
    EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
    EXPECT_FALSE(mx::array_equal(a, c).item<bool>());
}

TEST(MlxProbe, CategoricalSamplingFollowsLogits) {
    // The logs are minus infinity except for 0 at index 2, which therefore holds all the
    // probability. Every one of the 32 samples must be 2, whatever the key.
    auto logits = mx::log(mx::array({0.0f, 0.0f, 1.0f, 0.0f}));
    auto samples = mx::random::categorical(logits, 0, mx::Shape{32}, mx::random::key(9));
    EXPECT_TRUE(mx::all(mx::equal(samples, mx::array(2u))).item<bool>());
}

TEST(MlxProbe, SafetensorsRoundTrip) {
    // The process id keeps test runs at the same time from overwriting each other's file.
    auto path =
        std::filesystem::temp_directory_path() / ("quorvane_probe_" + std::to_string(::getpid()) + ".safetensors");
    auto a = mx::astype(mx::arange(12.0f), mx::bfloat16);
    mx::save_safetensors(path.string(), {{"a.weight", mx::reshape(a, {3, 4})}}, {{"format", "mlx"}});
    auto [arrays, metadata] = mx::load_safetensors(path.string(), mx::Device::cpu);
    ASSERT_EQ(arrays.count("a.weight"), 1u);
    EXPECT_EQ(arrays.at("a.weight").dtype(), mx::bfloat16);
    // Loading is lazy, so this comparison is what reads the tensor data; the file may be removed
    // only afterwards.
    EXPECT_TRUE(mx::array_equal(arrays.at("a.weight"), mx::reshape(a, {3, 4})).item<bool>());
    EXPECT_EQ(metadata.at("format"), "mlx");
    std::filesystem::remove(path);
}

TEST(MlxProbe, CacheLimitAndClear) {
    // set_cache_limit returns the limit it replaces. The second call thus restores the old setting
    // for later tests and also proves that the 2 GiB limit had taken effect.
    auto previous = mx::set_cache_limit(size_t(2) << 30);
    EXPECT_EQ(mx::set_cache_limit(previous), size_t(2) << 30);
    // The temporary array is gone at the end of this statement, so its memory can only be in the
    // cache when that is cleared.
    mx::eval(mx::ones({1024, 1024}));
    mx::clear_cache();
    EXPECT_EQ(mx::get_cache_memory(), 0u);
}

}  // namespace
