/*
 * Checks an image autoencoder at two sizes: the full configuration, used only for parameter trees
 * and lazily derived shapes, and a tiny one that loads stored weights and is really computed. The
 * encode and decode entry points take channels-first arrays, while the encoder and decoder beneath
 * them work channels-last, so tests that call the decoder directly transpose and unscale by hand.
 * Golden inputs and outputs come from the test data folder and must belong to the same tiny
 * configuration as the weights. Cancellation reaches a decode through a scoped stop token, not
 * through an argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/model/vae/autoencoder_kl.h"
#include "kit/base/cancellation.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

// Four levels halve the picture three times, so sides shrink by 8. The flag removes only the
// attention in the middle blocks; everything else stays equal.
VAEConfig realConfig(bool attention = true) {
    return VAEConfig{.inChannels = 3,
                     .outChannels = 3,
                     .latentChannels = 16,
                     .scalingFactor = 0.3611f,
                     .shiftFactor = 0.1159f,
                     .blockOutChannels = {128, 256, 512, 512},
                     .layersPerBlock = 2,
                     .normNumGroups = 32,
                     .sampleSize = 1024,
                     .midBlockAddAttention = attention};
}

// The configuration scripts/make_vae_golden.py builds its reference with.
VAEConfig tinyConfig() {
    // Three levels halve twice, so sides shrink by 4. Each channel count must be divisible by the
    // 4 norm groups, and the stored weights fit no other set of widths.
    return VAEConfig{.inChannels = 3,
                     .outChannels = 3,
                     .latentChannels = 4,
                     .scalingFactor = 0.3611f,
                     .shiftFactor = 0.1159f,
                     .blockOutChannels = {8, 16, 16},
                     .layersPerBlock = 1,
                     .normNumGroups = 4,
                     .sampleSize = 32,
                     .midBlockAddAttention = true};
}

// Searching backwards from position 0 can only match at the very start, which makes this a
// starts-with test; each hit adds one.
int countWithPrefix(const kit::nn::Module& m, const std::string& prefix) {
    int n = 0;
    for (const auto& [path, _] : m.parameters()) n += path.rfind(prefix, 0) == 0;
    return n;
}

bool hasPath(const kit::nn::Module& m, const std::string& path) { return m.parameterMap().count(path) > 0; }

// The folder is a string literal supplied by the build as a macro.
std::string goldenPath(const std::string& name) { return std::string(QUORVANE_TEST_DATA) + "/vae/" + name; }

/// The tiny golden autoencoder with its weights, checkpoint layout converted as the loader does.
std::shared_ptr<AutoencoderKL> loadTinyVAE() {
    auto vae = std::make_shared<AutoencoderKL>(tinyConfig());
    auto [tensors, metadata] = mx::load_safetensors(goldenPath("tiny_vae.safetensors"));
    std::map<std::string, mx::array> weights;
    // Convolution kernels are stored as [out, in, height, width], but MLX wants [out, height,
    // width, in]. Only they have four axes here; linear weights, norms and biases pass unchanged.
    for (auto& [name, t] : tensors) weights.emplace(name, t.ndim() == 4 ? mx::transpose(t, {0, 2, 3, 1}) : t);
    // Together the three checks make a mismatch fail at once: a wrong shape, a parameter left at
    // its initial value, or a stored tensor that nothing uses.
    vae->update(weights, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet |
                             kit::nn::UpdateCheck::noUnusedKeys);
    // Loading and transposing are lazy. Evaluating all parameters together finishes that work
    // here, so it does not become part of the first encode or decode.
    std::vector<mx::array> loaded;
    for (auto& [path, p] : vae->parameters()) loaded.push_back(p);
    mx::eval(loaded);
    return vae;
}

// Subtraction broadcasts, so arrays of different but compatible shapes still give a number.
// Compare shapes first where they matter.
float maxAbsDifference(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

}  // namespace

TEST(VAEConfigTest, ScaleFactorAndLatentDivisorFollowTheLevelCount) {
    struct Case {
        std::vector<int> channels;
        int64_t scale;
        int64_t divisor;
    };
    // The scale is 2^(levels − 1) and the divisor twice that: four levels give 8 and 16. No levels
    // count as scale 1, and so do 64, where 2^63 would overflow the signed result. The round
    // brackets matter: they make 64 entries of 8, where braces would make two entries.
    for (const auto& c :
         {Case{{128, 256, 512, 512}, 8, 16}, Case{{128}, 1, 2}, Case{{}, 1, 2}, Case{std::vector<int>(64, 8), 1, 2}}) {
        auto config = realConfig();
        config.blockOutChannels = c.channels;
        EXPECT_EQ(config.vaeScaleFactor(), c.scale) << c.channels.size() << " levels";
        EXPECT_EQ(config.latentDivisor(), c.divisor) << c.channels.size() << " levels";
    }
}

TEST(AutoencoderKLTest, RealConfigurationHasTheCheckpointsParameterTree) {
    AutoencoderKL vae(realConfig());
    // A residual block has 8 tensors and a shortcut, a resampler or an outer layer 2. The encoder
    // has 8 · 8 in its levels, 4 in shortcuts, 6 in downsamplers, 16 + 10 in the middle and 6
    // outside: 106. The decoder has one more block in each of its four levels, 32 tensors more.
    EXPECT_EQ(countWithPrefix(vae, "encoder."), 106);
    EXPECT_EQ(countWithPrefix(vae, "decoder."), 138);
    EXPECT_EQ(vae.parameters().size(), 244u);
    EXPECT_EQ(vae.parameters().front().first.rfind("decoder.", 0), 0u) << "decoder registered first";

    // Shortcuts where the channel count changes: encoder levels 1 and 2, decoder up blocks 2 and 3.
    for (const auto* path :
         {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight",
          "encoder.down_blocks.2.resnets.0.conv_shortcut.weight", "decoder.up_blocks.2.resnets.0.conv_shortcut.weight",
          "decoder.up_blocks.3.resnets.0.conv_shortcut.weight", "decoder.up_blocks.3.resnets.2.conv2.bias",
          "encoder.down_blocks.2.downsamplers.0.conv.weight", "decoder.up_blocks.2.upsamplers.0.conv.weight",
          "encoder.mid_block.attentions.0.to_out.0.weight"})
        EXPECT_TRUE(hasPath(vae, path)) << path;
    // These must be absent: blocks whose channel count stays the same need no shortcut, the last
    // level of either side does not resample, and the encoder has two blocks per level where the
    // decoder has three.
    for (const auto* path :
         {"encoder.down_blocks.0.resnets.0.conv_shortcut.weight",
          "encoder.down_blocks.3.resnets.0.conv_shortcut.weight", "decoder.up_blocks.1.resnets.0.conv_shortcut.weight",
          "encoder.down_blocks.3.downsamplers.0.conv.weight", "decoder.up_blocks.3.upsamplers.0.conv.weight",
          "encoder.down_blocks.0.resnets.2.conv1.weight"})
        EXPECT_FALSE(hasPath(vae, path)) << path;

    auto params = vae.parameterMap();
    // Kernels are in MLX order, output channels first and input channels last: this 1 × 1 shortcut
    // goes from 512 to 256.
    EXPECT_EQ(params.at("decoder.up_blocks.2.resnets.0.conv_shortcut.weight").shape(), (mx::Shape{256, 1, 1, 512}));
    // Twice the 16 latent channels, because the encoder gives a mean and a log variance for each.
    EXPECT_EQ(params.at("encoder.conv_out.weight").shape(), (mx::Shape{32, 3, 3, 512}));
    EXPECT_EQ(params.at("decoder.conv_norm_out.weight").shape(), (mx::Shape{128}));
    EXPECT_EQ(params.at("encoder.mid_block.attentions.0.to_q.weight").shape(), (mx::Shape{512, 512}));
    // The two epsilons differ and are not parameters, so neither the tree nor the weights would
    // reveal a mix-up.
    EXPECT_FLOAT_EQ(vae.encoder->midBlock->attentions[0]->groupNorm->eps, 1e-5f);
    EXPECT_FLOAT_EQ(vae.encoder->midBlock->resnets[0]->norm1->eps, 1e-6f);

    AutoencoderKL plain(realConfig(false));
    // Each side loses 10 tensors: weight and bias of the attention's norm and of its four
    // projections.
    EXPECT_EQ(countWithPrefix(plain, "encoder."), 96);
    EXPECT_EQ(countWithPrefix(plain, "decoder."), 128);
    EXPECT_EQ(countWithPrefix(plain, "encoder.mid_block.attentions"), 0);
}

TEST(AutoencoderKLTest, ShapesAtTheRealConfigurationWithoutEvaluating) {
    // MLX derives shapes while it builds the graph, so full-size pictures cost no computation
    // here.
    AutoencoderKL vae(realConfig());
    EXPECT_EQ(vae.decode(mx::zeros({1, 16, 64, 64})).first.shape(), (mx::Shape{1, 3, 512, 512}));
    EXPECT_EQ(vae.encode(mx::zeros({1, 3, 512, 512})).shape(), (mx::Shape{1, 32, 64, 64}));
    // Three halvings: 520 → 260 → 130 → 65.
    EXPECT_EQ(vae.encode(mx::zeros({1, 3, 520, 520})).shape(), (mx::Shape{1, 32, 65, 65}));
    // An odd side shrinks to its floor at a further halving.
    EXPECT_EQ(VAEDownSampler(4)(mx::zeros({1, 65, 64, 4})).shape(), (mx::Shape{1, 32, 32, 4}));
}

TEST(AutoencoderKLTest, EncodeAndDecodeMatchTheReferenceAutoencoder) {
    auto vae = loadTinyVAE();
    auto [io, metadata] = mx::load_safetensors(goldenPath("io.safetensors"));

    auto encoded = vae->encode(io.at("picture"));
    // The shape must agree first, or broadcasting could hide a difference in the comparison that
    // follows.
    ASSERT_EQ(encoded.shape(), io.at("encoded").shape());
    EXPECT_LT(maxAbsDifference(encoded, io.at("encoded")), 1e-4f);

    auto decoded = vae->decode(io.at("latents")).first;
    ASSERT_EQ(decoded.shape(), io.at("decoded").shape());
    EXPECT_LT(maxAbsDifference(decoded, io.at("decoded")), 1e-4f);
}

TEST(AutoencoderKLTest, ACancelEndsTheDecodingBetweenItsBlocks) {
    auto vae = loadTinyVAE();
    auto [io, metadata] = mx::load_safetensors(goldenPath("io.safetensors"));
    std::stop_source stop;
    {
        // The decoder finds the token through this scope, since decode takes none. A token without
        // a stop request must not change the picture.
        kit::CurrentStopTokenScope scope(stop.get_token());
        EXPECT_LT(maxAbsDifference(vae->decode(io.at("latents")).first, io.at("decoded")), 1e-4f);
        stop.request_stop();
        EXPECT_THROW(vae->decode(io.at("latents")), kit::CancellationError);
    }
    // The stop is still requested, but its scope has ended, so the same decode runs to the end
    // again.
    EXPECT_LT(maxAbsDifference(vae->decode(io.at("latents")).first, io.at("decoded")), 1e-4f);
}

TEST(AutoencoderKLTest, DecodeUnscalesThenShiftsAndIgnoresReturnDict) {
    auto vae = loadTinyVAE();
    auto zeros = mx::zeros({1, 4, 3, 2});
    // The second value is empty even when the flag is set, and the picture is the same for both
    // settings.
    auto [picture, extra] = vae->decode(zeros, true);
    EXPECT_TRUE(extra.empty());
    // All-zero latents reach the decoder as the constant shift factor.
    auto direct = mx::transpose((*vae->decoder)(mx::full({1, 3, 2, 4}, 0.1159f)), {0, 3, 1, 2});
    // This also pins the order: 0 / 0.3611 + 0.1159 = 0.1159, while shifting before dividing would
    // give about 0.321.
    EXPECT_LT(maxAbsDifference(picture, direct), 1e-6f);
    EXPECT_LT(maxAbsDifference(picture, vae->decode(zeros, false).first), 1e-7f);
}

// Where convolutions take bfloat16, the decoder's layers hand each other bfloat16
// activations: that path (run here on bfloat16 input, on any CPU) draws the
// picture of float32 activations within a few grey levels.
TEST(AutoencoderKLTest, BfloatActivationsDecodeTheFloat32PictureWithinAFewGreyLevels) {
    auto vae = loadTinyVAE();
    // Stored as the real checkpoints are: bfloat16.
    auto parameters = vae->parameters();
    // Both decodes below use these bfloat16 weights, so only the type of the activations differs
    // between them.
    for (auto& [path, value] : parameters) value = mx::astype(value, mx::bfloat16);
    vae->update(parameters);
    auto [io, metadata] = mx::load_safetensors(goldenPath("io.safetensors"));
    // Repeats by hand what decode does before its decoder, because calling the decoder directly is
    // what lets the test choose the input type.
    auto h = mx::transpose(io.at("latents"), {0, 2, 3, 1});
    h = mx::add(mx::divide(h, mx::array(vae->configuration().scalingFactor)),
                mx::array(vae->configuration().shiftFactor));
    // −1 becomes 0, 0 becomes 127.5 and 1 becomes 255. Values are widened to float32 first, so
    // that the conversion adds no bfloat16 rounding of its own.
    auto grey = [](const mx::array& picture) {  // [-1, 1] → 0…255
        return mx::multiply(mx::add(mx::clip(mx::astype(picture, mx::float32), mx::array(-1.0f), mx::array(1.0f)),
                                    mx::array(1.0f)),
                            mx::array(127.5f));
    };
    auto bfloat = (*vae->decoder)(mx::astype(h, mx::bfloat16));
    EXPECT_EQ(bfloat.dtype(), mx::bfloat16);
    auto difference = mx::abs(mx::subtract(grey(bfloat), grey((*vae->decoder)(h))));
    const float mean = mx::mean(difference).item<float>(), largest = mx::max(difference).item<float>();
    std::cout << "bfloat16 activations: mean difference " << mean << ", largest " << largest << " grey levels\n";
    // The mean bounds a drift of the whole picture, the maximum a single bad pixel.
    EXPECT_LT(mean, 1.0f);
    EXPECT_LE(largest, 6.0f);
}
