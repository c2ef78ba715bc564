// Benchmarks of the engine's networks on this machine, with random weights in the
// real configurations. One section per process (bench/run.sh runs them all) so that
// each peak resident figure belongs to its own section:
//   quorvane_bench matmul | block | profile | step | text | vae | conv | quantized | attention

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mlx/mlx.h>

#include "bench/measure.h"
#include "bench/random_weights.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/z_image_attention_utils.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_block.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/support/z_image_files.h"
#include "kit/nn/activations.h"
#include "kit/nn/attention.h"
#include "kit/nn/compute.h"
#include "kit/nn/quantized_linear.h"

extern "C" void openblas_set_num_threads(int threads);

namespace {

namespace mx = mlx::core;
namespace meta = zimage::ZImageModelMetadata;
using bench::Timing;
using bench::timeRuns;

// The default (Turbo) model's sizes.
const int kDim = int(meta::Transformer::hiddenSize);                       // 3840
const int kHeads = int(meta::Transformer::heads);                          // 30
const int kHidden = zimage::ZImageFeedForward::hiddenDimFor(kDim);         // 10240
const int kConditioning = zimage::ZImageTransformerBlock::adalnWidth(kDim);  // 256
const float kNormEps = 1e-5f;
// A 128-token prompt: the caption length used everywhere below (a multiple of 32, so no padding).
const int kCaptionTokens = 128;

// Image tokens of a square image: latent side = side / 8, token side = latent side / 2.
int imageTokens(int side) { return (side / 16) * (side / 16); }

zimage::ZImageTransformerConfig turboConfiguration() {
    zimage::ZImageTransformerConfig c;
    c.inChannels = meta::Transformer::inChannels;
    c.dim = kDim;
    c.nLayers = meta::Transformer::layers;
    c.nRefinerLayers = meta::Transformer::refinerLayers;
    c.nHeads = kHeads;
    c.nKVHeads = meta::Transformer::kvHeads;
    c.normEps = kNormEps;
    c.qkNorm = true;
    c.capFeatDim = meta::TextEncoder::hiddenSize;
    c.ropeTheta = meta::Transformer::ropeTheta;
    c.tScale = meta::Transformer::timestepScale;
    c.axesDims = meta::Transformer::axesDims;
    c.axesLens = meta::Transformer::axesLens;
    return c;
}

mx::array randomArray(mx::Shape shape, mx::Dtype dtype, int seed) {
    auto a = mx::astype(mx::random::normal(shape, mx::float32, mx::random::key(seed)), dtype);
    mx::eval(a);
    return a;
}

void memoryLine(const char* what) {
    fmt::print("{}: peak resident {:.0f} MiB, MLX peak allocation {:.0f} MiB\n", what, bench::peakResidentMiB(),
               double(mx::get_peak_memory()) / (1 << 20));
}

std::string timingText(const Timing& t) {
    return fmt::format("min {:.2f} s, median {:.2f} s over {} run(s)", t.min, t.median, t.runs);
}

// The (rows, out, in) shapes of a block's linear products at L tokens.
struct Product {
    const char* name;
    int out, in;
};
const Product kBlockProducts[] = {{"to_q", kDim, kDim}, {"to_k", kDim, kDim},       {"to_v", kDim, kDim},
                                  {"to_out", kDim, kDim}, {"w1", kHidden, kDim}, {"w3", kHidden, kDim},
                                  {"w2", kDim, kHidden}};

double blockProductFlops(int length) {
    double flops = 0;
    for (const auto& p : kBlockProducts) flops += 2.0 * length * p.out * p.in;
    return flops;
}

// Floating-point operations of one block forward at L tokens: its seven linear
// products, the two attention products (scores and weighted values) and the modulation.
double blockFlops(int length) {
    return blockProductFlops(length) + 4.0 * double(length) * length * kDim + 2.0 * kConditioning * 4.0 * kDim;
}

// The ceiling: float32 (or bfloat16) mx::matmul over the seven linear products of a
// block at L rows, as one throughput (their FLOPs over the sum of their best times).
double blockProductCeiling(int length, const std::string& dtype, int runs) {
    double seconds = 0;
    for (const auto& p : kBlockProducts) {
        double gflops = bench::gemmGflops(length, p.out, p.in, runs, dtype);
        seconds += 2.0 * length * p.out * p.in / (gflops * 1e9);
    }
    return blockProductFlops(length) / seconds / 1e9;
}

// (1) MLX's matmul at the transformer's real shapes, float32 and bfloat16.
void matmul() {
    fmt::print("libmlx.so binds cblas_sgemm to {}\n", bench::providerOf("cblas_sgemm"));
    fmt::print("BLAS threads: {}\n", kit::nn::blasThreadCount());
    for (int side : {512, 1024}) {
        int length = imageTokens(side) + kCaptionTokens;
        for (const auto& p : kBlockProducts) {
            if (p.name == std::string("to_k") || p.name == std::string("to_v") || p.name == std::string("w3"))
                continue;  // same shape as to_q / w1
            fmt::print("matmul {}x{}x{} ({} at {}x{}): float32 {:.1f} GFLOP/s (load {})\n", length, p.out, p.in,
                       p.name, side, side, bench::gemmGflops(length, p.out, p.in, 3), bench::loadAverage());
        }
        fmt::print("ceiling at L={}: float32 matmul over the block's seven products {:.1f} GFLOP/s\n", length,
                   blockProductCeiling(length, "float32", 2));
    }
    // MLX's CPU backend has no BLAS path for bfloat16 (a single-threaded loop): one
    // shape, one run, is all the time it deserves.
    int length = imageTokens(512) + kCaptionTokens;
    fmt::print("matmul {}x{}x{} bfloat16: {:.2f} GFLOP/s (load {})\n", length, kDim, kDim,
               bench::gemmGflops(length, kDim, kDim, 1, "bfloat16", 0), bench::loadAverage());
}

// A modulated block of the main stack with random weights: float32, bfloat16 or 8-bit.
std::shared_ptr<zimage::ZImageTransformerBlock> makeBlock(const std::string& kind) {
    auto block = std::make_shared<zimage::ZImageTransformerBlock>(0, kDim, kHeads, kHeads, kNormEps, true, true);
    if (kind == "float32") bench::materialise(*block, mx::float32);
    else if (kind == "bfloat16") bench::materialise(*block, mx::bfloat16);
    else bench::materialise(*block, mx::bfloat16, bench::kEightBit);
    return block;
}

// The unified stream's rotary table of a square image with a 128-token caption.
mx::array unifiedFreqs(int side) {
    zimage::ZImageRopeEmbedder rope(meta::Transformer::ropeTheta, meta::Transformer::axesDims,
                                    meta::Transformer::axesLens);
    auto layout = zimage::TransformerCacheBuilder::build(1, side / 8, side / 8, 1, kCaptionTokens, 2, 1, rope);
    mx::eval(layout.unifiedFreqsCis);
    return layout.unifiedFreqsCis;
}

// (2) One full-width block at the token counts of 512×512 and 1024×1024 images.
void block() {
    for (int side : {512, 1024}) {
        int length = imageTokens(side) + kCaptionTokens;
        bool large = side > 512;
        double ceiling = blockProductCeiling(length, "float32", large ? 2 : 3);
        fmt::print("ceiling at L={}: float32 matmul over the block's products {:.1f} GFLOP/s (load {})\n", length,
                   ceiling, bench::loadAverage());
        auto freqs = unifiedFreqs(side);
        for (std::string kind : {"float32", "bfloat16", "8-bit"}) {
            auto blk = makeBlock(kind);
            auto activations = kind == "float32" ? mx::float32 : mx::bfloat16;
            auto x = randomArray({1, length, kDim}, activations, 3);
            auto c = randomArray({1, kConditioning}, activations, 4);
            auto t = timeRuns([&] { mx::eval((*blk)(x, std::nullopt, freqs, c)); }, large ? 2 : 3, large ? 0 : 1);
            double gflops = blockFlops(length) / t.min / 1e9;
            fmt::print("block {}x{} (L={}), {} weights: {}; {:.1f} GFLOP/s = {:.2f} of the ceiling (load {})\n", side,
                       side, length, kind, timingText(t), gflops, gflops / ceiling, bench::loadAverage());
        }
    }
}

// Where a block's time goes: each stage evaluated on its own (L = the 512×512 count).
void profile(const std::string& kind, int side) {
    int length = imageTokens(side) + kCaptionTokens;
    auto blk = makeBlock(kind);
    auto activations = kind == "float32" ? mx::float32 : mx::bfloat16;
    auto x = randomArray({1, length, kDim}, activations, 3);
    auto c = randomArray({1, kConditioning}, activations, 4);
    auto freqs = unifiedFreqs(side);
    std::vector<std::pair<std::string, double>> stages;
    auto stage = [&](const std::string& name, const std::function<mx::array()>& f) {
        mx::array out = f();
        double s = timeRuns([&] { out = f(); mx::eval(out); }, 2, 1).min;
        stages.emplace_back(name, s);
        return out;
    };
    const auto& at = *blk->attention;
    const auto& ff = *blk->feedForward;
    auto m = stage("modulation linear", [&] { return (*blk->adaLNModulation.front())(c); });
    auto chunks = mx::split(m, 4, -1);
    auto scale = mx::expand_dims(mx::add(mx::array(1.0f, m.dtype()), chunks[0]), 1);
    auto gate = mx::expand_dims(mx::tanh(chunks[1]), 1);
    auto xn = stage("attention_norm1 + scale", [&] { return mx::multiply((*blk->attentionNorm1)(x), scale); });
    auto q = stage("to_q", [&] { return (*at.toQ)(xn); });
    auto k = stage("to_k", [&] { return (*at.toK)(xn); });
    auto v = stage("to_v", [&] { return (*at.toV)(xn); });
    auto qk = stage("norm_q, norm_k, rotary", [&] {
        auto q4 = (*at.normQ)(mx::reshape(q, {1, length, kHeads, kDim / kHeads}));
        auto k4 = (*at.normK)(mx::reshape(k, {1, length, kHeads, kDim / kHeads}));
        auto [qr, kr] = zimage::ZImageAttentionUtils::applyComplexRoPEBLHD(q4, k4, freqs);
        return mx::stack({mx::transpose(qr, {0, 2, 1, 3}), mx::transpose(kr, {0, 2, 1, 3})});
    });
    auto qkParts = mx::split(qk, 2, 0);
    auto qh = mx::squeeze(qkParts[0], 0), kh = mx::squeeze(qkParts[1], 0);
    auto v4 = mx::transpose(mx::reshape(v, {1, length, kHeads, kDim / kHeads}), {0, 2, 1, 3});
    auto o = stage("attention (scores, softmax, values)",
                   [&] { return kit::nn::scaledDotProductAttention(qh, kh, v4, at.scale); });
    auto o2 = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, length, kDim});
    auto a = stage("to_out", [&] { return (*at.toOut[0])(o2); });
    auto h = stage("attention_norm2 + gate + residual",
                   [&] { return mx::add(x, mx::multiply(gate, (*blk->attentionNorm2)(a))); });
    auto hn = stage("ffn_norm1 + scale", [&] { return mx::multiply((*blk->ffnNorm1)(h), scale); });
    auto f1 = stage("w1", [&] { return (*ff.w1)(hn); });
    auto f3 = stage("w3", [&] { return (*ff.w3)(hn); });
    auto g = stage("SiLU(w1) * w3", [&] { return mx::multiply(kit::nn::silu(f1), f3); });
    auto f = stage("w2", [&] { return (*ff.w2)(g); });
    stage("ffn_norm2 + gate + residual", [&] { return mx::add(h, mx::multiply(gate, (*blk->ffnNorm2)(f))); });

    // The same products on float32 operands already in place: what the BLAS alone takes.
    double total = 0;
    for (auto& [name, s] : stages) total += s;
    fmt::print("profile of one {} block at {}x{} (L={}), sum of stages {:.2f} s (load {}):\n", kind, side, side,
               length, total, bench::loadAverage());
    for (auto& [name, s] : stages) fmt::print("  {:38s} {:8.3f} s  {:5.1f} %\n", name, s, 100.0 * s / total);
    for (const auto& p : {kBlockProducts[0], kBlockProducts[4], kBlockProducts[6]}) {
        double gflops = bench::gemmGflops(length, p.out, p.in, 2);
        fmt::print("  float32 GEMM alone, {} shape {}x{}x{}: {:.3f} s\n", p.name, length, p.out, p.in,
                   2.0 * length * p.out * p.in / gflops / 1e9);
    }
    // The weight conversions a product pays before its GEMM (w1's weight).
    const auto& w1 = *ff.w1;
    double convert = timeRuns([&] {
        if (auto* ql = dynamic_cast<const kit::nn::QuantizedLinear*>(&w1)) mx::eval(ql->dequantizedWeight());
        else mx::eval(mx::astype(w1.weight, mx::float32));
    }, 2, 1).min;
    fmt::print("  weight of w1 to float32 ({}): {:.3f} s\n", kind == "8-bit" ? "dequantize" : "cast", convert);
}

// (3a) One whole denoising step of the Turbo transformer at 512×512, 8-bit weights.
void step() {
    auto model = std::make_shared<zimage::ZImageTransformer2DModel>(turboConfiguration());
    for (auto* blocks : {&model->noiseRefiner, &model->contextRefiner, &model->layers})
        for (auto& b : *blocks) bench::materialise(*b, mx::bfloat16, bench::kEightBit);
    bench::materialise(*model, mx::bfloat16);
    model->setPadTokens(randomArray({1, kDim}, mx::bfloat16, 7), randomArray({1, kDim}, mx::bfloat16, 8));
    fmt::print("Turbo transformer, 8-bit blocks: weights {:.0f} MiB\n", bench::parameterMiB(*model));
    memoryLine("after building");
    int side = 512;
    auto latents = randomArray({1, 16, side / 8, side / 8}, mx::bfloat16, 1);
    auto prompt = randomArray({1, kCaptionTokens, int(meta::TextEncoder::hiddenSize)}, mx::bfloat16, 2);
    auto timestep = mx::array({0.5f});
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(model->forward(latents, timestep, prompt)); }, 1, 0);
    fmt::print("Turbo step {}x{} (8-bit, {} image + {} caption tokens): {} (load {})\n", side, side,
               imageTokens(side), kCaptionTokens, timingText(t), bench::loadAverage());
    memoryLine("Turbo step");
}

// (3b) The text encoder on a 128-token prompt, 8-bit layers (the quantized snapshot's form).
void text() {
    zimage::QwenTextEncoderConfiguration c{};
    c.vocabSize = int(meta::TextEncoder::vocabSize);
    c.hiddenSize = int(meta::TextEncoder::hiddenSize);
    c.numHiddenLayers = int(meta::TextEncoder::layers);
    c.numAttentionHeads = int(meta::TextEncoder::heads);
    c.numKeyValueHeads = int(meta::TextEncoder::kvHeads);
    c.intermediateSize = int(meta::TextEncoder::intermediateSize);
    c.ropeTheta = meta::TextEncoder::ropeTheta;
    c.maxPositionEmbeddings = int(meta::TextEncoder::maxPositionEmbeddings);
    c.rmsNormEps = 1e-6f;
    c.promptDropIndex = 0;
    c.headDim = 128;
    auto encoder = std::make_shared<zimage::QwenTextEncoder>(c);
    for (auto& layer : encoder->encoder->layers) bench::materialise(*layer, mx::bfloat16, bench::kEightBit);
    bench::materialise(*encoder, mx::bfloat16);
    fmt::print("text encoder, 8-bit layers: weights {:.0f} MiB\n", bench::parameterMiB(*encoder));
    memoryLine("after building");
    auto ids = mx::random::randint(0, c.vocabSize, {1, kCaptionTokens}, mx::int32, mx::random::key(5));
    auto mask = mx::ones({1, kCaptionTokens}, mx::int32);
    mx::eval(ids, mask);
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(encoder->encodeForZImage(ids, mask)); }, 2, 0);
    fmt::print("text encoder, {}-token prompt (8-bit): {} (load {})\n", kCaptionTokens, timingText(t),
               bench::loadAverage());
    memoryLine("text encoder");
}

// (4) VAE decode of a 512×512 latent, bfloat16 weights.
void vae() {
    zimage::VAEConfig c{3, 3, int(meta::VAE::latentChannels), meta::VAE::scalingFactor, meta::VAE::shiftFactor,
                        std::vector<int>(meta::VAE::blockOutChannels.begin(), meta::VAE::blockOutChannels.end()),
                        2, 32, int(meta::VAE::sampleSize), true};
    auto model = std::make_shared<zimage::AutoencoderKL>(c);
    bench::materialise(*model, mx::bfloat16);
    int side = 512;
    auto latents = randomArray({1, 16, side / 8, side / 8}, mx::float32, 1);
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(model->decode(latents).first); }, 1, 0);
    fmt::print("VAE decode {}x{}: {} (load {})\n", side, side, timingText(t), bench::loadAverage());
    memoryLine("VAE decode");
}

// One 3×3 convolution of the decoder: MLX's conv2d against im2col + float32 GEMM.
void conv() {
    struct Case {
        int side, channels;
    };
    for (auto [side, channels] : {Case{128, 512}, Case{256, 256}, Case{512, 128}}) {
        auto x = randomArray({1, side, side, channels}, mx::float32, 1);
        auto w = mx::multiply(randomArray({channels, 3, 3, channels}, mx::float32, 2), mx::array(0.03f));
        mx::eval(w);
        auto im2col = [&] {
            auto padded = mx::pad(x, {{0, 0}, {1, 1}, {1, 1}, {0, 0}});
            std::vector<mx::array> taps;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) taps.push_back(mx::slice(padded, {0, i, j, 0}, {1, i + side, j + side, channels}));
            auto columns = mx::reshape(mx::concatenate(taps, 3), {side * side, 9 * channels});
            return mx::reshape(kit::nn::matmul(columns, mx::transpose(mx::reshape(w, {channels, 9 * channels}))),
                               {1, side, side, channels});
        };
        auto direct = timeRuns([&] { mx::eval(mx::conv2d(x, w, {1, 1}, {1, 1})); }, 2, 1);
        auto gemm = timeRuns([&] { mx::eval(im2col()); }, 2, 1);
        float diff = mx::max(mx::abs(mx::subtract(mx::conv2d(x, w, {1, 1}, {1, 1}), im2col()))).item<float>();
        double flops = 2.0 * side * side * channels * channels * 9;
        fmt::print("3x3 conv {}x{}x{}: MLX conv2d {:.3f} s ({:.1f} GFLOP/s), im2col + GEMM {:.3f} s ({:.1f} "
                   "GFLOP/s), max |difference| {:.2e} (load {})\n",
                   side, side, channels, direct.min, flops / direct.min / 1e9, gemm.min, flops / gemm.min / 1e9,
                   diff, bench::loadAverage());
    }
}

// Few-row quantized products: MLX's quantized kernel against dequantize + float32 GEMM.
void quantized() {
    const int in = 3840, out = 10240;
    auto w = randomArray({out, in}, mx::bfloat16, 1);
    for (const auto& spec : {bench::kEightBit, kit::nn::QuantizationSpec{64, 4, "affine"}}) {
        auto q = mx::quantize(w, spec.groupSize, spec.bits, spec.mode);
        auto scales = mx::astype(q[1], mx::float32), biases = mx::astype(q[2], mx::float32);
        mx::eval({q[0], q[1], q[2], scales, biases});
        for (int rows : {1, 4, 16, 32, 64, 256}) {
            auto x = randomArray({rows, in}, mx::float32, 2);
            double kernel = bench::medianSeconds([&] {
                mx::eval(mx::quantized_matmul(x, q[0], scales, biases, true, spec.groupSize, spec.bits, spec.mode));
            });
            double gemm = bench::medianSeconds([&] {
                auto dense = mx::dequantize(q[0], q[1], q[2], spec.groupSize, spec.bits, spec.mode, std::nullopt,
                                            mx::float32);
                mx::eval(mx::matmul(x, mx::transpose(dense)));
            });
            fmt::print("{}-bit {}x{}, {:3d} rows: quantized kernel {:7.2f} ms, dequantize+GEMM {:7.2f} ms\n",
                       spec.bits, out, in, rows, kernel * 1e3, gemm * 1e3);
        }
    }
}

// Attention alone at the block's token counts (30 heads of 128, bfloat16 queries and
// keys laid out [B, L, heads, D] and transposed, as the block hands them over),
// against the block's GEMM ceiling; then the worst case the rotary table allows
// (4,096 image + ~1,500 caption tokens, a batch of two) for its memory.
void attention() {
    const int headDim = kDim / kHeads;
    for (int side : {512, 1024}) {
        int length = imageTokens(side) + kCaptionTokens;
        double ceiling = blockProductCeiling(length, "float32", 2);
        auto layout = [&](int seed) {
            return mx::transpose(randomArray({1, length, kHeads, headDim}, mx::bfloat16, seed), {0, 2, 1, 3});
        };
        auto q = layout(1), k = layout(2), v = layout(3);
        double flops = 4.0 * kHeads * double(length) * length * headDim;
        auto fused = timeRuns([&] { mx::eval(kit::nn::scaledDotProductAttention(q, k, v, 0.088f)); }, 3, 1);
        auto composed = timeRuns([&] { mx::eval(kit::nn::composedAttention(q, k, v, 0.088f, "", std::nullopt)); },
                                 1, 0);
        fmt::print("attention L={} (30 heads of 128, bfloat16): fused {}, {:.1f} GFLOP/s = {:.2f} of the ceiling "
                   "{:.1f}; composed {:.2f} s ({:.1f}x) (load {})\n",
                   length, timingText(fused), flops / fused.min / 1e9, flops / fused.min / 1e9 / ceiling, ceiling,
                   composed.min, composed.min / fused.min, bench::loadAverage());
    }
    const int batch = 2, length = 4096 + 1536;
    auto q = randomArray({batch, kHeads, length, headDim}, mx::bfloat16, 1);
    auto k = randomArray({batch, kHeads, length, headDim}, mx::bfloat16, 2);
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(kit::nn::scaledDotProductAttention(q, k, k, 0.088f)); }, 1, 0);
    double flops = 4.0 * batch * kHeads * double(length) * length * headDim;
    fmt::print("attention B={} heads={} L={} D={}: {}, {:.1f} GFLOP/s (load {})\n", batch, kHeads, length, headDim,
               timingText(t), flops / t.min / 1e9, bench::loadAverage());
    memoryLine("attention, worst case");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    fmt::print("load average at start: {}\n", bench::loadAverage());
    const std::map<std::string, std::function<void()>> sections{
        {"matmul", matmul},
        {"block", block},
        {"profile", [&] { profile(argc > 2 ? argv[2] : "bfloat16", argc > 3 ? std::atoi(argv[3]) : 512); }},
        {"step", step},
        {"text", text},
        {"vae", vae},
        {"conv", conv},
        {"quantized", quantized},
        {"attention", attention}};
    if (argc < 2 || !sections.count(argv[1])) {
        std::fprintf(stderr,
                     "usage: quorvane_bench matmul|block|step|text|vae|conv|quantized|attention\n"
                     "       quorvane_bench profile [float32|bfloat16|8-bit] [image side]\n");
        return 2;
    }
    sections.at(argv[1])();
    fmt::print("load average at end: {}\n", bench::loadAverage());
    return 0;
}
