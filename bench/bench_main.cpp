// Benchmarks of the engine's networks on this machine, with random weights in the
// real configurations. One section per process (bench/run.sh runs them all) so that
// each peak resident figure belongs to its own section:
//   quorvane_bench matmul | block | profile | step | text | vae | conv | quantized | attention | kernels | threads |
//   generate | snapshot | tokenizer

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "bench/kernels.h"
#include "bench/measure.h"
#include "bench/model_snapshot.h"
#include "bench/onednn_ceiling.h"
#include "bench/random_weights.h"
#include "bench/unit_peak.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/z_image_attention_utils.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_block.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/z_image_control_generation_request.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/safe_tensors_reader.h"
#include "kit/nn/activations.h"
#include "kit/nn/attention.h"
#include "kit/nn/compute.h"
#include "kit/nn/conversion.h"
#include "kit/nn/convolution.h"
#include "kit/nn/fused.h"
#include "kit/base/cancellation.h"
#include "kit/nn/matrix_product.h"
#include "kit/nn/onednn.h"
#include "kit/nn/packed_weights.h"
#include "kit/nn/quantized_linear.h"
#include "kit/nn/scratch.h"
#include "kit/tokenizers/tokenizer.h"

namespace {

namespace mx = mlx::core;
namespace meta = zimage::ZImageModelMetadata;
using bench::timeRuns;
using bench::Timing;

// The default (Turbo) model's sizes.
const int kDim = int(meta::Transformer::hiddenSize);                         // 3840
const int kHeads = int(meta::Transformer::heads);                            // 30
const int kHidden = zimage::ZImageFeedForward::hiddenDimFor(kDim);           // 10240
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
const Product kBlockProducts[] = {{"to_q", kDim, kDim},   {"to_k", kDim, kDim},  {"to_v", kDim, kDim},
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

// The same over oneDNN's bare GEMM (bfloat16 or float32), with the implementation
// that ran; zero where oneDNN has no kernel of that type here.
bench::Ceiling onednnBlockCeiling(int length, bool bfloat16, int runs) {
    double seconds = 0;
    std::string implementation;
    for (const auto& p : kBlockProducts) {
        auto c = bench::onednnGemm(length, p.out, p.in, bfloat16, runs);
        if (c.gflops <= 0) return {};
        seconds += 2.0 * length * p.out * p.in / (c.gflops * 1e9);
        implementation = c.implementation;
    }
    return {blockProductFlops(length) / seconds / 1e9, implementation};
}

// The float32 GEMM ceiling over the block's products: the better of OpenBLAS's
// sgemm (MLX's matmul, what the float32 path runs) and oneDNN's float32 GEMM, named.
bench::Ceiling floatBlockCeiling(int length, int runs) {
    double openblas = blockProductCeiling(length, "float32", runs);
    auto onednn = onednnBlockCeiling(length, false, runs);
    if (openblas >= onednn.gflops) return {openblas, "OpenBLAS sgemm"};
    return {onednn.gflops, "oneDNN " + onednn.implementation};
}

// The better of two measurements of a ceiling (other jobs only ever lower it).
bench::Ceiling better(const bench::Ceiling& a, const bench::Ceiling& b) { return a.gflops >= b.gflops ? a : b; }

// A ceiling for a line of figures: "812.3 GFLOP/s (oneDNN gemm:jit)", or why there is none.
std::string ceilingText(const bench::Ceiling& c) {
    return c.gflops > 0 ? fmt::format("{:.1f} GFLOP/s ({})", c.gflops, c.implementation)
                        : std::string("none (no native kernel on this CPU)");
}

// What products run on here: the CPU's class and instruction set, the precision and the kernel.
void computeLine() {
    fmt::print("compute: CPU class {}; precision {}; {} threads\n", kit::nn::computeDescription(),
               kit::nn::precision() == kit::nn::Precision::float32 ? "float32" : "automatic",
               kit::nn::blasThreadCount());
}

// (1) Products at the transformer's real shapes: OpenBLAS's float32 GEMM (MLX's
// matmul), oneDNN's float32 and bfloat16 GEMMs; and their ceilings over a block.
void matmul() {
    fmt::print("libmlx.so binds cblas_sgemm to {}\n", bench::providerOf("cblas_sgemm"));
    computeLine();
    for (int side : {512, 1024}) {
        int length = imageTokens(side) + kCaptionTokens;
        for (const auto& p : kBlockProducts) {
            if (p.name == std::string("to_k") || p.name == std::string("to_v") || p.name == std::string("w3"))
                continue;  // same shape as to_q / w1
            auto f32 = bench::onednnGemm(length, p.out, p.in, false);
            auto bf16 = bench::onednnGemm(length, p.out, p.in, true);
            fmt::print(
                "matmul {}x{}x{} ({} at {}x{}): OpenBLAS float32 {:.1f} GFLOP/s, oneDNN float32 {}, oneDNN "
                "bfloat16 {} (load {})\n",
                length, p.out, p.in, p.name, side, side, bench::gemmGflops(length, p.out, p.in, 3), ceilingText(f32),
                ceilingText(bf16), bench::loadAverage());
        }
        auto f32 = onednnBlockCeiling(length, false, 2), bf16 = onednnBlockCeiling(length, true, 2);
        fmt::print(
            "ceiling at L={} over the block's seven products: OpenBLAS float32 {:.1f} GFLOP/s, oneDNN float32 {}, "
            "oneDNN bfloat16 {}\n",
            length, blockProductCeiling(length, "float32", 2), ceilingText(f32), ceilingText(bf16));
    }
    // MLX's CPU backend has no BLAS path for bfloat16 (a single-threaded loop): one
    // shape, one run, is all the time it deserves.
    int length = imageTokens(512) + kCaptionTokens;
    fmt::print("matmul {}x{}x{} bfloat16: {:.2f} GFLOP/s (load {})\n", length, kDim, kDim,
               bench::gemmGflops(length, kDim, kDim, 1, "bfloat16", 0), bench::loadAverage());
}

// What the multiply units can do at most, beside what oneDNN's bare GEMM reaches at
// the block's shapes in the products' type on this CPU (bfloat16 where native, else
// float32) with operands of real data, of ones and left untouched.
void ceiling() {
    computeLine();
    const int threads = kit::nn::blasThreadCount();
    const auto cpuClass = kit::nn::cpuClass();
    const double clock = bench::scalarClockGhz(threads);
    const auto real = bench::unitPeak(cpuClass, threads, false);
    const auto zeros = bench::unitPeak(cpuClass, threads, true);
    const double nominal = threads * real.flopsPerCycle * clock;
    fmt::print("clock: {:.2f} GHz on each of {} threads at once (dependent integer additions)\n", clock, threads);
    if (real.gflops <= 0) {
        fmt::print("unit: none measured for CPU class {}\n", cpuClass);
        return;
    }
    fmt::print(
        "unit: {}, registers only: random operands {:.1f} GFLOP/s ({:.1f} FLOP/cycle/core at that clock), zeros "
        "{:.1f} GFLOP/s; nominal {} cores x {:.0f} FLOP/cycle x {:.2f} GHz = {:.1f} GFLOP/s (load {})\n",
        real.unit, real.gflops, real.gflops / (threads * clock), zeros.gflops, threads, real.flopsPerCycle, clock,
        nominal, bench::loadAverage());
    const bool bfloat16 = kit::nn::onednn::bfloat16Native();
    const std::pair<bench::Operands, const char*> kinds[] = {{bench::Operands::random, "random"},
                                                             {bench::Operands::ones, "ones"},
                                                             {bench::Operands::untouched, "untouched"}};
    for (int side : {512, 1024}) {
        const int length = imageTokens(side) + kCaptionTokens;
        for (const auto& p : kBlockProducts) {
            if (p.name != std::string("to_q") && p.name != std::string("w1") && p.name != std::string("w2")) continue;
            // The three kinds in turn, three rounds, the best of each: a drifting host
            // then favours none of them.
            double best[3] = {0, 0, 0};
            std::string implementation;
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < 3; ++i) {
                    auto c = bench::onednnGemm(length, p.out, p.in, bfloat16, 3, kinds[i].first);
                    best[i] = std::max(best[i], c.gflops);
                    implementation = c.implementation;
                }
            std::string line;
            for (int i = 0; i < 3; ++i)
                line += fmt::format("{}{} {:.1f} GFLOP/s ({:.2f} of the unit)", i ? ", " : "", kinds[i].second,
                                    best[i], best[i] / real.gflops);
            fmt::print("bare GEMM {}x{}x{} ({} at {}x{}, {}, oneDNN {}): {} (load {})\n", length, p.out, p.in, p.name,
                       side, side, bfloat16 ? "bfloat16" : "float32", implementation, line, bench::loadAverage());
        }
    }
}

// A modulated block of the main stack with random weights: float32, bfloat16 or 8-bit.
std::shared_ptr<zimage::ZImageTransformerBlock> makeBlock(const std::string& kind) {
    auto block = std::make_shared<zimage::ZImageTransformerBlock>(0, kDim, kHeads, kHeads, kNormEps, true, true);
    if (kind == "float32")
        bench::materialise(*block, mx::float32);
    else if (kind == "bfloat16")
        bench::materialise(*block, mx::bfloat16);
    else
        bench::materialise(*block, mx::bfloat16, bench::kEightBit);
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
// Where the CPU has a native bfloat16 kernel: bfloat16 and 8-bit weights in
// automatic precision (the matrix engine) against oneDNN's bfloat16 GEMM ceiling,
// and bfloat16 weights in float32 precision against the float32 ceiling. Elsewhere
// automatic precision is the float32 path: bfloat16, 8-bit and float32 weights
// against the float32 GEMM ceiling (the better of OpenBLAS and oneDNN).
// On a machine whose speed drifts from minute to minute (other virtual machines on
// the host), `rounds` > 0 measures each block once per round between two
// measurements of the float32 ceiling and prints the median and the best of the
// rounds' ratios, each against the better of its two neighbouring ceilings.
void pairedBlock(int side, int rounds);

void block(std::vector<int> sides, int rounds) {
    // As inside the denoising steps: freed activations stay with the process.
    kit::nn::HeldBuffers heldBuffers;
    if (rounds > 0) {
        computeLine();
        for (int side : sides.empty() ? std::vector<int>{512, 1024} : sides) pairedBlock(side, rounds);
        return;
    }
    computeLine();
    const auto chosen = kit::nn::precision();
    const bool engine = kit::nn::bfloat16Products();
    if (sides.empty()) sides = {512, 1024};
    for (int side : sides) {
        int length = imageTokens(side) + kCaptionTokens;
        bool large = side > 512;
        // Ceilings before and after the blocks; the better one counts (other jobs on
        // a shared machine only ever lower it).
        auto before = engine ? onednnBlockCeiling(length, true, large ? 2 : 3) : bench::Ceiling{};
        auto floatBefore = floatBlockCeiling(length, 2);
        auto freqs = unifiedFreqs(side);
        struct Run {
            std::string kind;
            kit::nn::Precision precision;
            Timing timing;
            std::string implementation;
        };
        std::vector<std::pair<std::string, kit::nn::Precision>> runs{{"bfloat16", chosen}, {"8-bit", chosen}};
        runs.emplace_back(engine ? "bfloat16" : "float32", kit::nn::Precision::float32);
        std::vector<Run> results;
        for (auto [kind, precision] : runs) {
            kit::nn::setPrecision(precision);
            auto blk = makeBlock(kind);
            auto x = randomArray({1, length, kDim}, mx::bfloat16, 3);
            auto c = randomArray({1, kConditioning}, mx::bfloat16, 4);
            auto implementation = kit::nn::productImplementation(
                length, kDim, kDim, kind == "float32" ? mx::float32 : mx::bfloat16, kind == "8-bit" ? 8 : 0);
            results.push_back({kind, precision,
                               timeRuns([&] { mx::eval((*blk)(x, std::nullopt, freqs, c)); }, large ? 3 : 5, 1),
                               implementation});
        }
        kit::nn::setPrecision(chosen);
        auto after = engine ? onednnBlockCeiling(length, true, large ? 2 : 3) : bench::Ceiling{};
        auto ceiling = better(before, after);
        auto floatCeiling = better(floatBefore, floatBlockCeiling(length, 2));
        fmt::print(
            "ceilings at L={} over the block's products: oneDNN bfloat16 {} (before {:.1f}, after {:.1f}); float32 {} "
            "(before {:.1f}) (load {})\n",
            length, ceilingText(ceiling), before.gflops, after.gflops, ceilingText(floatCeiling), floatBefore.gflops,
            bench::loadAverage());
        for (const auto& r : results) {
            double gflops = blockFlops(length) / r.timing.min / 1e9;
            bool f32 = r.precision == kit::nn::Precision::float32 || !engine;
            fmt::print(
                "block {}x{} (L={}), {} weights, {} precision: {}; {:.1f} GFLOP/s = {:.2f} of the {} ceiling [{}]\n",
                side, side, length, r.kind, r.precision == kit::nn::Precision::float32 ? "float32" : "automatic",
                timingText(r.timing), gflops, gflops / (f32 ? floatCeiling : ceiling).gflops,
                f32 ? "float32" : "bfloat16", r.implementation);
        }
    }
}

void pairedBlock(int side, int rounds) {
    const int length = imageTokens(side) + kCaptionTokens;
    const auto chosen = kit::nn::precision();
    const auto freqs = unifiedFreqs(side);
    struct Kind {
        std::string weights;
        kit::nn::Precision precision;
        std::shared_ptr<zimage::ZImageTransformerBlock> block;
        std::string implementation;
        std::vector<double> seconds, ratios;
    };
    std::vector<Kind> kinds;
    for (const char* weights : {"bfloat16", "8-bit", "float32"}) {
        const std::string w = weights;
        auto precision = w == "float32" ? kit::nn::Precision::float32 : chosen;
        kinds.push_back({w, precision, makeBlock(w),
                         kit::nn::productImplementation(length, kDim, kDim, w == "float32" ? mx::float32 : mx::bfloat16,
                                                        w == "8-bit" ? 8 : 0),
                         {}, {}});
    }
    auto x = randomArray({1, length, kDim}, mx::bfloat16, 3);
    auto c = randomArray({1, kConditioning}, mx::bfloat16, 4);
    auto run = [&](Kind& k) {
        kit::nn::setPrecision(k.precision);
        auto start = std::chrono::steady_clock::now();
        mx::eval((*k.block)(x, std::nullopt, freqs, c));
        kit::nn::setPrecision(chosen);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto& k : kinds) run(k);  // warm-up: plans, scratch
    std::string ceilingName;
    std::vector<double> ceilings;
    for (int round = 0; round < rounds; ++round) {
        for (auto& k : kinds) {
            auto before = floatBlockCeiling(length, 1);
            double t = run(k);
            auto after = floatBlockCeiling(length, 1);
            auto ceiling = better(before, after);
            ceilingName = ceiling.implementation;
            ceilings.push_back(ceiling.gflops);
            k.seconds.push_back(t);
            k.ratios.push_back(blockFlops(length) / t / 1e9 / ceiling.gflops);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto [low, high] = std::minmax_element(ceilings.begin(), ceilings.end());
    fmt::print("block {}x{} (L={}), {} rounds; float32 ceiling {:.1f}–{:.1f} GFLOP/s (median {:.1f}, {}) (load {})\n",
               side, side, length, rounds, *low, *high, median(ceilings), ceilingName, bench::loadAverage());
    for (const auto& k : kinds)
        fmt::print(
            "  {} weights, {} precision: min {:.2f} s, median {:.2f} s; ratio to the neighbouring ceilings: median "
            "{:.2f}, best {:.2f} [{}]\n",
            k.weights, k.precision == kit::nn::Precision::float32 ? "float32" : "automatic",
            *std::min_element(k.seconds.begin(), k.seconds.end()), median(k.seconds), median(k.ratios),
            *std::max_element(k.ratios.begin(), k.ratios.end()), k.implementation);
}

// Where a block's time goes: each stage evaluated on its own (L = the 512×512 count).
void profile(const std::string& kind, int side) {
    kit::nn::HeldBuffers heldBuffers;  // as inside the denoising steps
    int length = imageTokens(side) + kCaptionTokens;
    auto blk = makeBlock(kind);
    auto activations = kind == "float32" ? mx::float32 : mx::bfloat16;
    auto x = randomArray({1, length, kDim}, activations, 3);
    auto c = randomArray({1, kConditioning}, activations, 4);
    auto freqs = unifiedFreqs(side);
    std::vector<std::pair<std::string, double>> stages;
    auto stage = [&](const std::string& name, const std::function<mx::array()>& f) {
        mx::array out = f();
        double s = timeRuns(
                       [&] {
                           out = f();
                           mx::eval(out);
                       },
                       2, 1)
                       .min;
        stages.emplace_back(name, s);
        return out;
    };
    const auto& at = *blk->attention;
    const auto& ff = *blk->feedForward;
    auto m = stage("modulation linear", [&] { return (*blk->adaLNModulation.front())(c); });
    auto chunks = mx::split(m, 4, -1);
    auto scale = mx::expand_dims(chunks[0], 1);
    auto gate = mx::expand_dims(mx::tanh(chunks[1]), 1);
    // The stages between products as the block runs them: one pass each, in the working precision.
    const auto working = kit::nn::workingType(x.dtype());
    auto normModulate = [&](const kit::nn::RMSNorm& norm, const mx::array& in, const mx::array& s) {
        return kit::nn::normModulate(in, norm.weight, norm.eps, s, std::nullopt, working);
    };
    auto xn = stage("attention_norm1 + scale", [&] { return normModulate(*blk->attentionNorm1, x, scale); });
    auto q = stage("to_q", [&] { return (*at.toQ)(xn); });
    auto k = stage("to_k", [&] { return (*at.toK)(xn); });
    auto v = stage("to_v", [&] { return (*at.toV)(xn); });
    auto headsOf = [&](const mx::array& a) { return mx::reshape(a, {1, length, kHeads, kDim / kHeads}); };
    auto qh = stage("norm_q + rotary", [&] {
        return kit::nn::normRotary(headsOf(q), at.normQ->weight, at.normQ->eps, freqs, working);
    });
    auto kh = stage("norm_k + rotary", [&] {
        return kit::nn::normRotary(headsOf(k), at.normK->weight, at.normK->eps, freqs, working);
    });
    auto v4 = mx::transpose(headsOf(v), {0, 2, 1, 3});
    auto o = stage("attention (scores, softmax, values)",
                   [&] { return kit::nn::scaledDotProductAttention(qh, kh, v4, at.scale); });
    auto o2 = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, length, kDim});
    auto a = stage("to_out", [&] { return (*at.toOut[0])(o2); });
    const auto& norm2 = *blk->attentionNorm2;
    auto h = stage("attention_norm2 + gate + residual",
                   [&] { return kit::nn::normGatedResidual(x, gate, a, norm2.weight, norm2.eps); });
    auto hn = stage("ffn_norm1 + scale", [&] { return normModulate(*blk->ffnNorm1, h, scale); });
    auto f1 = stage("w1", [&] { return (*ff.w1)(hn); });
    auto f3 = stage("w3", [&] { return (*ff.w3)(hn); });
    auto g = stage("SiLU(w1) * w3", [&] { return kit::nn::siluGate(f1, f3, working); });
    auto f = stage("w2", [&] { return (*ff.w2)(g); });
    const auto& ffnNorm2 = *blk->ffnNorm2;
    stage("ffn_norm2 + gate + residual",
          [&] { return kit::nn::normGatedResidual(h, gate, f, ffnNorm2.weight, ffnNorm2.eps); });

    double total = 0;
    for (auto& [name, s] : stages) total += s;
    computeLine();
    fmt::print("profile of one {} block at {}x{} (L={}), sum of stages {:.2f} s (load {}):\n", kind, side, side, length,
               total, bench::loadAverage());
    for (auto& [name, s] : stages) fmt::print("  {:38s} {:8.3f} s  {:5.1f} %\n", name, s, 100.0 * s / total);
    // What is not a linear product: attention and the stages between the products.
    double products = 0, attention = 0;
    for (auto& [name, s] : stages) {
        for (const auto& p : kBlockProducts)
            if (name == p.name) products += s;
        if (name.starts_with("attention (")) attention = s;
    }
    fmt::print("  the seven products {:.3f} s; everything else {:.3f} s = {:.1f} % of the block (attention {:.1f} %, "
               "the stages between products {:.1f} %)\n",
               products, total - products, 100.0 * (total - products) / total, 100.0 * attention / total,
               100.0 * (total - products - attention) / total);
    // What the products ran on, and the same products on operands already in place:
    // what oneDNN's GEMM alone takes (and OpenBLAS's, where products are float32).
    const bool bfloat16 = kit::nn::bfloat16Products();
    const int bits = kind == "8-bit" ? 8 : 0;
    const auto weightType = kind == "float32" ? mx::float32 : mx::bfloat16;
    for (const auto& p : {kBlockProducts[0], kBlockProducts[4], kBlockProducts[6]}) {
        const double flops = 2.0 * length * p.out * p.in;
        auto c = bench::onednnGemm(length, p.out, p.in, bfloat16, 2);
        fmt::print("  {} ran on {}; {} GEMM alone ({}), shape {}x{}x{}: {:.3f} s", p.name,
                   kit::nn::productImplementation(length, p.in, p.out, weightType, bits),
                   bfloat16 ? "bfloat16" : "float32", c.implementation, length, p.out, p.in, flops / c.gflops / 1e9);
        if (!bfloat16) fmt::print(", OpenBLAS sgemm {:.3f} s", flops / bench::gemmGflops(length, p.out, p.in, 2) / 1e9);
        fmt::print("\n");
    }
    // The weight conversions a product pays before its GEMM (w1's weight).
    const auto& w1 = *ff.w1;
    double convert = timeRuns(
                         [&] {
                             if (auto* ql = dynamic_cast<const kit::nn::QuantizedLinear*>(&w1))
                                 mx::eval(kit::nn::dequantizeAffine(ql->weight, ql->scales, *ql->biases,
                                                                    ql->spec().groupSize, ql->spec().bits));
                             else
                                 mx::eval(kit::nn::castFloat(w1.weight, mx::float32));
                         },
                         2, 1)
                         .min;
    fmt::print("  weight of w1 to float32 ({}): {:.3f} s\n", kind == "8-bit" ? "dequantize" : "cast", convert);
}

// (3a) One whole denoising step of the Turbo transformer at 512×512, 8-bit weights.
void step() {
    kit::nn::HeldBuffers heldBuffers;  // as inside the denoising steps
    auto model = std::make_shared<zimage::ZImageTransformer2DModel>(turboConfiguration());
    for (auto* blocks : {&model->noiseRefiner, &model->contextRefiner, &model->layers})
        for (auto& b : *blocks) bench::materialise(*b, mx::bfloat16, bench::kEightBit);
    bench::materialise(*model, mx::bfloat16);
    model->setPadTokens(randomArray({1, kDim}, mx::bfloat16, 7), randomArray({1, kDim}, mx::bfloat16, 8));
    computeLine();
    fmt::print("Turbo transformer, 8-bit blocks: weights {:.0f} MiB\n", bench::parameterMiB(*model));
    memoryLine("after building");
    int side = 512;
    auto latents = randomArray({1, 16, side / 8, side / 8}, mx::bfloat16, 1);
    auto prompt = randomArray({1, kCaptionTokens, int(meta::TextEncoder::hiddenSize)}, mx::bfloat16, 2);
    auto timestep = mx::array({0.5f});
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(model->forward(latents, timestep, prompt)); }, 1, 0);
    fmt::print("Turbo step {}x{} (8-bit, {} image + {} caption tokens): {} (load {})\n", side, side, imageTokens(side),
               kCaptionTokens, timingText(t), bench::loadAverage());
    memoryLine("Turbo step");
    // The pipelines compute a step block by block (a stop may end it between two
    // blocks); alternate rounds of both forms show what that costs.
    std::vector<double> whole, byBlock;
    for (int round = 0; round < 2; ++round) {
        whole.push_back(timeRuns([&] { mx::eval(model->forward(latents, timestep, prompt)); }, 1, 0).min);
        {
            const zimage::ZImageTransformerStem::AfterEachBlockScope blockByBlock(*model, [] {});
            byBlock.push_back(timeRuns([&] { mx::eval(model->forward(latents, timestep, prompt)); }, 1, 0).min);
        }
    }
    fmt::print("Turbo step {}x{}, one evaluation: {:.2f} s, {:.2f} s; block by block: {:.2f} s, {:.2f} s (load {})\n",
               side, side, whole[0], whole[1], byBlock[0], byBlock[1], bench::loadAverage());
    memoryLine("Turbo steps, both forms");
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
    computeLine();
    fmt::print("text encoder, 8-bit layers: weights {:.0f} MiB\n", bench::parameterMiB(*encoder));
    memoryLine("after building");
    auto ids = mx::random::randint(0, c.vocabSize, {1, kCaptionTokens}, mx::int32, mx::random::key(5));
    auto mask = mx::ones({1, kCaptionTokens}, mx::int32);
    mx::eval(ids, mask);
    mx::reset_peak_memory();
    auto t = timeRuns([&] { mx::eval(encoder->encodeForZImage(ids, mask)); }, 2, 0);
    // Its own GEMM-bound time: every layer's seven products as float32 GEMMs on
    // operands already in place, at the prompt's row count.
    const int width = c.hiddenSize, inner = c.numAttentionHeads * c.headDim, kv = c.numKeyValueHeads * c.headDim;
    const std::pair<int, int> products[] = {{inner, width},
                                            {kv, width},
                                            {kv, width},
                                            {width, inner},
                                            {c.intermediateSize, width},
                                            {c.intermediateSize, width},
                                            {width, c.intermediateSize}};
    double gemmSeconds = 0;
    const bool bfloat16 = kit::nn::bfloat16Products();
    for (auto [out, in] : products)
        gemmSeconds +=
            2.0 * kCaptionTokens * out * in / (bench::onednnGemm(kCaptionTokens, out, in, bfloat16, 3).gflops * 1e9);
    gemmSeconds *= c.numHiddenLayers;
    fmt::print(
        "text encoder, {}-token prompt (8-bit): {}; its GEMMs alone (oneDNN, {}) {:.2f} s: {:.2f}x of GEMM-bound "
        "(load {})\n",
        kCaptionTokens, timingText(t), bfloat16 ? "bfloat16" : "float32", gemmSeconds, t.min / gemmSeconds,
        bench::loadAverage());
    memoryLine("text encoder");
}

// Floating-point operations of the decoder for a latent of latentSide²: its
// convolutions (2·H·W·k²·Cin·Cout each) and the mid-block attention (four linear
// products and the two attention products over H·W tokens).
double decoderFlops(const zimage::VAEConfig& c, int latentSide) {
    auto conv = [](double side, double in, double out, int k) { return 2.0 * side * side * k * k * in * out; };
    const std::vector<int> reversed(c.blockOutChannels.rbegin(), c.blockOutChannels.rend());
    double side = latentSide, tokens = side * side;
    double flops = conv(side, c.latentChannels, reversed[0], 3);
    flops += 4 * conv(side, reversed[0], reversed[0], 3);                                         // mid-block resnets
    flops += 4 * 2.0 * tokens * reversed[0] * reversed[0] + 4.0 * tokens * tokens * reversed[0];  // attention
    for (std::size_t i = 0; i < reversed.size(); ++i) {
        int in = i == 0 ? reversed[0] : reversed[i - 1], out = reversed[i];
        flops += conv(side, in, out, 3) + conv(side, out, out, 3) + (in != out ? conv(side, in, out, 1) : 0);
        flops += c.layersPerBlock * 2 * conv(side, out, out, 3);
        if (i + 1 < reversed.size()) {
            side *= 2;
            flops += conv(side, out, out, 3);  // upsampling convolution
        }
    }
    return flops + conv(side, c.blockOutChannels.front(), c.outChannels, 3);
}

// oneDNN's 3×3 convolution at side×side, channels → channels, with float32 or
// bfloat16 operands (the convolution ceilings); 0 when it has no such kernel here.
double convCeiling(int side, int channels, bool bfloat16) {
    auto type = bfloat16 ? mx::bfloat16 : mx::float32;
    auto x = randomArray({1, side, side, channels}, type, 1);
    auto w = randomArray({channels, 3, 3, channels}, type, 2);
    if (!kit::nn::onednnConv2d(x, w, std::nullopt, {1, 1}, {1, 1}, type, bfloat16)) return 0;
    auto t = timeRuns(
        [&] { mx::eval(*kit::nn::onednnConv2d(x, w, std::nullopt, {1, 1}, {1, 1}, type, bfloat16)); }, 3, 1);
    return 2.0 * side * side * channels * channels * 9 / t.min / 1e9;
}

// (4) VAE decode of a side×side image's latent (512 by default), bfloat16 weights.
void vae(int side) {
    zimage::VAEConfig c{3,
                        3,
                        int(meta::VAE::latentChannels),
                        meta::VAE::scalingFactor,
                        meta::VAE::shiftFactor,
                        std::vector<int>(meta::VAE::blockOutChannels.begin(), meta::VAE::blockOutChannels.end()),
                        2,
                        32,
                        int(meta::VAE::sampleSize),
                        true};
    auto model = std::make_shared<zimage::AutoencoderKL>(c);
    bench::materialise(*model, mx::bfloat16);
    auto latents = randomArray({1, 16, side / 8, side / 8}, mx::float32, 1);
    namespace nn = kit::nn;
    fmt::print("CPU: {}\n", nn::computeDescription());
    const double flops = decoderFlops(c, side / 8);
    mx::reset_peak_memory();
    for (auto precision : {nn::Precision::float32, nn::Precision::automatic}) {
        const bool bfloat16 = precision == nn::Precision::automatic && nn::bfloat16Products();
        // The ceiling: oneDNN's 3×3 convolutions at the decoder's two costliest shapes, before and after.
        auto ceiling = [&] { return std::max(convCeiling(512, 128, bfloat16), convCeiling(256, 256, bfloat16)); };
        double before = ceiling();
        nn::setPrecision(precision);
        auto t = timeRuns([&] { mx::eval(model->decode(latents).first); }, 2, 1);
        nn::setPrecision(nn::Precision::automatic);
        double best = std::max(before, ceiling());
        fmt::print(
            "VAE decode {}x{}, {} precision: {}; {:.0f} GFLOP, {:.1f} GFLOP/s = {:.2f} of the {} 3x3 convolution "
            "ceiling {:.1f} [{}] (load {})\n",
            side, side, precision == nn::Precision::float32 ? "float32" : "automatic", timingText(t), flops / 1e9,
            flops / t.min / 1e9, flops / t.min / 1e9 / best, bfloat16 ? "bfloat16" : "float32", best,
            nn::onednnConvImplementation({1, 256, 256, 256}, {256, 3, 3, 256}, {1, 1}, {1, 1}, bfloat16),
            bench::loadAverage());
    }
    memoryLine("VAE decode");
}

// One 3×3 convolution of the decoder's shapes, each way kit/nn can run it: MLX's
// conv2d, kit/nn's unfolded float32 path (one BLAS product per band), oneDNN in
// float32 and oneDNN in bfloat16 (f32 accumulation) where it has a native kernel.
// The last two at 512×512 128→128 and 256×256 256→256 are the convolution ceilings.
void conv() {
    namespace nn = kit::nn;
    fmt::print("CPU: {}\n", nn::computeDescription());
    struct Case {
        int side, channels;
    };
    for (auto [side, channels] : {Case{128, 512}, Case{256, 256}, Case{512, 128}}) {
        auto x = randomArray({1, side, side, channels}, mx::float32, 1);
        auto w = mx::multiply(randomArray({channels, 3, 3, channels}, mx::float32, 2), mx::array(0.03f));
        auto xb = mx::astype(x, mx::bfloat16), wb = mx::astype(w, mx::bfloat16);
        mx::eval(w, xb, wb);
        const double flops = 2.0 * side * side * channels * channels * 9;
        auto expected = mx::conv2d(x, w, {1, 1}, {1, 1});
        auto direct = timeRuns([&] { mx::eval(mx::conv2d(x, w, {1, 1}, {1, 1})); }, 1, 0);
        mx::eval(expected);
        auto line = [&](const std::string& what, const std::function<mx::array()>& run, const std::string& impl) {
            auto t = timeRuns([&] { mx::eval(run()); }, 3, 1);
            float diff = mx::max(mx::abs(mx::subtract(mx::astype(run(), mx::float32), expected))).item<float>();
            fmt::print("  {:<26} {:.3f} s, {:7.1f} GFLOP/s, max |difference| {:.2e}{}\n", what, t.min,
                       flops / t.min / 1e9, diff, impl.empty() ? "" : " [" + impl + "]");
        };
        fmt::print("3x3 conv {}x{}, {}->{}: MLX conv2d {:.3f} s ({:.1f} GFLOP/s) (load {})\n", side, side, channels,
                   channels, direct.min, flops / direct.min / 1e9, bench::loadAverage());
        line(
            "kit/nn unfolded float32",
            [&] { return nn::unfoldedConv2d(x, w, std::nullopt, {1, 1}, {1, 1}, mx::float32); }, "OpenBLAS");
        const mx::Shape input{1, side, side, channels}, weight{channels, 3, 3, channels};
        if (auto impl = nn::onednnConvImplementation(input, weight, {1, 1}, {1, 1}, false); !impl.empty())
            line(
                "oneDNN float32",
                [&] { return *nn::onednnConv2d(x, w, std::nullopt, {1, 1}, {1, 1}, mx::float32, false); }, impl);
        auto impl = nn::onednnConvImplementation(input, weight, {1, 1}, {1, 1}, true);
        if (nn::bfloat16Products() && nn::onednnConv2d(xb, wb, std::nullopt, {1, 1}, {1, 1}, mx::bfloat16, true))
            line(
                "oneDNN bfloat16",
                [&] { return *nn::onednnConv2d(xb, wb, std::nullopt, {1, 1}, {1, 1}, mx::bfloat16, true); }, impl);
        else
            fmt::print("  oneDNN bfloat16: no native kernel here ({})\n", impl.empty() ? "none" : impl);
    }
}

// Products with stored weights by row count, for a block's w1 shape (3840 → 10240)
// and the text encoder's gate shape (2560 → 9728): 8-bit weights against the same
// product with bfloat16 and with float32 weights, each line naming what the 8-bit
// product ran on. Where the CPU has a native bfloat16 kernel, automatic precision
// first (the matrix engine; 8-bit against bfloat16 weights, beside oneDNN's bare
// bfloat16 GEMM), then the float32 path (8-bit against float32 weights, beside
// oneDNN's bare float32 GEMM); elsewhere automatic precision is the float32 path.
void quantized(std::vector<int> rowCounts) {
    computeLine();
    if (rowCounts.empty()) rowCounts = {1, 8, 32, 128, 384, 385, 1152, 4224};
    struct Shape {
        int in, out;
    };
    const auto chosen = kit::nn::precision();
    std::vector<kit::nn::Precision> precisions{kit::nn::Precision::float32};
    if (kit::nn::bfloat16Products()) precisions.insert(precisions.begin(), chosen);
    for (auto [in, out] : {Shape{3840, 10240}, Shape{2560, 9728}}) {
        auto w = randomArray({out, in}, mx::bfloat16, 1);
        auto w32 = mx::astype(w, mx::float32);
        const auto spec = bench::kEightBit;
        auto q = mx::quantize(w, spec.groupSize, spec.bits, spec.mode);
        mx::eval(q);
        mx::eval(w32);
        auto eightBit = [&](const mx::array& x) {
            return kit::nn::quantizedLinearProduct(x, q[0], q[1], q[2], spec.groupSize, spec.bits, spec.mode);
        };
        for (int rows : rowCounts) {
            auto x = randomArray({rows, in}, mx::bfloat16, 2);
            for (auto precision : precisions) {
                kit::nn::setPrecision(precision);
                const bool engine = kit::nn::bfloat16Products();
                double eight = timeRuns([&] { mx::eval(eightBit(x)); }).min;
                double bf16 = timeRuns([&] { mx::eval(kit::nn::linearProduct(x, w)); }).min;
                double f32 = timeRuns([&] { mx::eval(kit::nn::linearProduct(x, w32)); }).min;
                auto bare = bench::onednnGemm(rows, out, in, engine, 3);
                const double reference = engine ? bf16 : f32;
                // The 8-bit product and its reference back to back, round after round: on a
                // machine whose speed drifts, the median of these ratios is the steadier figure.
                std::vector<double> ratios;
                for (int round = 0; round < 7; ++round) {
                    double a = timeRuns([&] { mx::eval(eightBit(x)); }, 1, 0).min;
                    double b = engine ? timeRuns([&] { mx::eval(kit::nn::linearProduct(x, w)); }, 1, 0).min
                                      : timeRuns([&] { mx::eval(kit::nn::linearProduct(x, w32)); }, 1, 0).min;
                    ratios.push_back(a / b);
                }
                std::sort(ratios.begin(), ratios.end());
                fmt::print(
                    "{}x{}, {:4d} rows, {}: 8-bit {:7.1f} ms, bfloat16 weights {:7.1f} ms, float32 weights {:7.1f} "
                    "ms; 8-bit / {} weights {:.2f} (paired rounds: median {:.2f}); bare {} GEMM {:7.1f} ms ({}); "
                    "8-bit ran on {} (load {})\n",
                    out, in, rows, engine ? "automatic (matrix engine)" : "float32 path", eight * 1e3, bf16 * 1e3,
                    f32 * 1e3, engine ? "bfloat16" : "float32", eight / reference, ratios[ratios.size() / 2],
                    engine ? "bfloat16" : "float32",
                    2.0 * rows * out * in / bare.gflops / 1e6, bare.implementation,
                    kit::nn::productImplementation(rows, in, out, mx::bfloat16, spec.bits), bench::loadAverage());
            }
            kit::nn::setPrecision(chosen);
        }
    }
}

// Attention alone at the block's token counts (30 heads of 128, bfloat16 queries and
// keys laid out [B, L, heads, D] and transposed, as the block hands them over), in
// both precisions, against the block's float32 GEMM ceiling and oneDNN's bfloat16
// one; then the worst case the rotary table allows (4,096 image + ~1,500 caption
// tokens, a batch of two) for its memory.
void attention() {
    namespace nn = kit::nn;
    const int headDim = kDim / kHeads;
    fmt::print("CPU: {}\n", nn::computeDescription());
    const bool engine = nn::bfloat16Products();
    for (int side : {512, 1024}) {
        int length = imageTokens(side) + kCaptionTokens;
        double before = blockProductCeiling(length, "float32", 2);
        double beforeBf16 = engine ? onednnBlockCeiling(length, true, 2).gflops : 0;
        auto layout = [&](int seed) {
            return mx::transpose(randomArray({1, length, kHeads, headDim}, mx::bfloat16, seed), {0, 2, 1, 3});
        };
        auto q = layout(1), k = layout(2), v = layout(3);
        double flops = 4.0 * kHeads * double(length) * length * headDim;
        auto fusedIn = [&](nn::Precision precision) {
            nn::setPrecision(precision);
            auto t = timeRuns([&] { mx::eval(nn::scaledDotProductAttention(q, k, v, 0.088f)); }, 3, 1);
            nn::setPrecision(nn::Precision::automatic);
            return t;
        };
        auto float32 = fusedIn(nn::Precision::float32);
        auto automatic = fusedIn(nn::Precision::automatic);
        auto composed =
            timeRuns([&] { mx::eval(nn::composedAttention(q, k, v, 0.088f, "", std::nullopt)); }, 1, 0);
        double ceiling = std::max(before, blockProductCeiling(length, "float32", 2));
        // Without a native bfloat16 kernel automatic precision is the float32 path.
        double ceilingBf16 = engine ? std::max(beforeBf16, onednnBlockCeiling(length, true, 2).gflops) : ceiling;
        auto gflops = [&](const Timing& t) { return flops / t.min / 1e9; };
        fmt::print(
            "attention L={} (30 heads of 128, bfloat16 in): fused float32 {:.2f} s, {:.1f} GFLOP/s = {:.2f} of the "
            "float32 ceiling {:.1f}; fused automatic {:.2f} s, {:.1f} GFLOP/s = {:.2f} of the {} ceiling "
            "{:.1f} [{}]; composed {:.2f} s (load {})\n",
            length, float32.min, gflops(float32), gflops(float32) / ceiling, ceiling, automatic.min,
            gflops(automatic), gflops(automatic) / ceilingBf16, engine ? "bfloat16" : "float32", ceilingBf16,
            engine ? nn::bfloat16AttentionImplementation(128, length, headDim) : "float32, no native bfloat16",
            composed.min, bench::loadAverage());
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

// The block at 1, 2, 4 and 8 threads (BLAS and kernels alike), bfloat16 and 8-bit
// weights, at the 512×512 token count.
void threads() {
    int length = imageTokens(512) + kCaptionTokens;
    auto freqs = unifiedFreqs(512);
    for (std::string kind : {"bfloat16", "8-bit"}) {
        auto blk = makeBlock(kind);
        auto x = randomArray({1, length, kDim}, mx::bfloat16, 3);
        auto c = randomArray({1, kConditioning}, mx::bfloat16, 4);
        double first = 0;
        for (int n : {1, 2, 4, 8}) {
            kit::nn::setComputeThreads(n);
            double before = blockProductCeiling(length, "float32", 2);
            auto t = timeRuns([&] { mx::eval((*blk)(x, std::nullopt, freqs, c)); }, 2, 1);
            double ceiling = std::max(before, blockProductCeiling(length, "float32", 2));
            if (n == 1) first = t.min;
            double gflops = blockFlops(length) / t.min / 1e9;
            fmt::print(
                "block 512x512 (L={}), {} weights, {} thread(s): {}; {:.1f} GFLOP/s = {:.2f} of the "
                "{}-thread ceiling {:.1f}; speed-up {:.2f} (load {})\n",
                length, kind, n, timingText(t), gflops, gflops / ceiling, n, ceiling, first / t.min,
                bench::loadAverage());
        }
        kit::nn::setComputeThreads(0);
    }
}

// Resident memory of this process now, in MiB (VmRSS).
double residentMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// End to end through the control pipeline on a full-size random snapshot, 8-bit
// or bfloat16 (bench/model_snapshot.h): text encoding, `steps` denoising steps and
// decoding of a side×side image, as the application runs it. Plain: no guide and
// no inpainting, the application's most common request (the control network
// never runs). Guided: a guide image with the 8-bit control network's weights
// loaded, so the control blocks run on every step. One run per process, so the
// peak resident figure is this generation's. Then, with the model loaded, a
// second request with a new prompt (its peak on its own: the text encoder beside
// the resident transformer; the resident memory at each stage shows the
// encoder's memory given back before the steps), the memory
// `unloadTransformer()` gives back, and the latency of a Cancel while a new
// prompt's text encoding runs (the request reloads the transformer, which the
// cancel must leave unread).
void generate(int side, int steps, bool guided, const std::string& kind) {
    computeLine();
    const bool fullPrecision = kind == "bfloat16";
    auto snapshot = fullPrecision
                        ? bench::fullPrecisionModelSnapshot(bench::cacheFolder() / "z-image-turbo-bf16-random")
                        : bench::quantizedModelSnapshot(bench::cacheFolder() / "z-image-turbo-8bit-random");
    std::optional<std::filesystem::path> controlnet;
    if (guided) controlnet = bench::quantizedControlnetWeights(bench::cacheFolder() / "z-image-controlnet-8bit-random");
    zimage::ZImageControlPipeline pipeline(kit::log::Logger("quorvane.bench"));
    zimage::ZImageControlGenerationRequest request;
    // Long enough for 128 tokens after the chat template (the test tokenizer splits finely).
    request.prompt =
        "a quiet harbour at dawn, fishing boats with red sails, gulls over the water, mist on the hills "
        "behind the town, warm light on old stone houses, a lighthouse on the pier, ropes and nets on "
        "the quay, reflections in still water, soft clouds, a painterly, detailed, calm scene";
    request.width = side;
    request.height = side;
    request.steps = steps;
    request.guidanceScale = 0.0f;  // Turbo: no guidance
    request.seed = 7;
    request.model = snapshot.string();
    request.maxSequenceLength = kCaptionTokens;
    if (controlnet) {
        request.controlnetWeights = controlnet->string();
        // A diagonal gradient as the guide image.
        zimage::Bitmap guide{side, side, 3, std::vector<uint8_t>(size_t(side) * side * 3)};
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                for (int c = 0; c < 3; ++c)
                    guide.bytes[(size_t(y) * side + x) * 3 + c] = uint8_t((x + y + 64 * c) % 256);
        request.controlImageCG = std::make_shared<const zimage::Bitmap>(std::move(guide));
    }
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    request.progressCallback = [&](const zimage::ControlProgress& progress) {
        fmt::print("  {:7.1f} s  {} {}/{}  (resident {:.0f} MiB)\n", seconds(), progress.stage, progress.stepIndex,
                   progress.totalSteps, residentMiB());
    };
    auto png = pipeline.generateToMemory(request);
    double total = seconds();
    fmt::print("generate {}x{}, {} step(s), {}, {}: {:.1f} s ({:.1f} min), PNG {} bytes (load {})\n", side, side,
               steps, kind, guided ? "guided" : "plain", total, total / 60, png.size(), bench::loadAverage());
    memoryLine("generate");

    // A new prompt with the model loaded: the text encoder is read beside the
    // resident transformer, and what it held must be given back before the steps.
    {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak (VmHWM) starts again from here
        mx::reset_peak_memory();
        auto next = request;
        next.prompt += ", in winter";
        start = std::chrono::steady_clock::now();
        pipeline.generateToMemory(next);
        fmt::print("a new prompt, model loaded: {:.1f} s; resident {:.0f} MiB after it (load {})\n", seconds(),
                   residentMiB(), bench::loadAverage());
        memoryLine("new prompt");
    }

    // What unloading the transformer gives back.
    const double loaded = residentMiB();
    const auto packed = kit::nn::packedWeightBytes();
    pipeline.unloadTransformer();
    const double unloaded = residentMiB();
    fmt::print("unloadTransformer: resident {:.0f} -> {:.0f} MiB ({:.0f} MiB given back; packed weights {:.0f} -> {:.0f} "
               "MiB)\n",
               loaded, unloaded, loaded - unloaded, double(packed) / (1 << 20),
               double(kit::nn::packedWeightBytes()) / (1 << 20));

    // A Cancel two seconds into a new prompt's text encoding.
    request.prompt += ", at dusk";
    request.controlnetWeights.reset();
    request.controlImageCG.reset();
    std::stop_source stop;
    request.cancellation = stop.get_token();
    std::chrono::steady_clock::time_point stopped;
    std::jthread canceller;
    request.progressCallback = [&](const zimage::ControlProgress& progress) {
        if (progress.stage != "Loading text encoder" || canceller.joinable()) return;
        canceller = std::jthread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            stopped = std::chrono::steady_clock::now();
            stop.request_stop();
        });
    };
    try {
        pipeline.generateToMemory(request);
        fmt::print("cancel: the request ran to its end\n");
    } catch (const kit::CancellationError&) {
        if (canceller.joinable()) canceller.join();
        double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        fmt::print("cancel 2 s into text encoding: returned {:.2f} s after the stop; transformer {}; resident {:.0f} MiB "
                   "(load {})\n",
                   latency, pipeline.stateForTesting().transformer ? "kept" : "dropped unread", residentMiB(),
                   bench::loadAverage());
    }
}

// The tokenizer's throughput on short and long texts, in bytes per second. The
// pattern that splits a text into words runs once per word, so a long text of
// many short words is where per-call costs would show.
void tokenizer(const std::string& folder) {
    auto readJson = [&](const std::string& file) {
        std::ifstream in(folder + "/" + file);
        return nlohmann::json::parse(in);
    };
    auto tok = kit::tokenizers::Tokenizer::fromTrees(readJson("tokenizer_config.json"), readJson("tokenizer.json"));
    fmt::print("tokenizer from {}\n", folder);

    const std::string sentence =
        "A lighthouse at dusk, waves breaking on the rocks below; caf\u00e9 lights in 3 windows. ";
    auto repeated = [](const std::string& unit, size_t bytes) {
        std::string text;
        while (text.size() < bytes) text += unit;
        return text;
    };
    struct Text {
        const char* name;
        std::string text;
        int repeats;
    };
    const Text texts[] = {
        {"short prose (one sentence)", sentence, 2000},
        {"short digits (100 bytes)", repeated("0123456789", 100), 2000},
        {"long prose (100 kB)", repeated(sentence, 100'000), 3},
        {"long digits (100 kB)", repeated("0123456789", 100'000), 3},
    };
    for (const auto& t : texts) {
        size_t ids = 0;
        auto timing = timeRuns(
            [&] {
                for (int i = 0; i < t.repeats; ++i) ids = tok.encode(t.text).size();
            },
            3, 1);
        double bytes = double(t.text.size()) * t.repeats;
        fmt::print("{}: {} bytes -> {} ids, {:.2f} MB/s (min {:.4f} s for {} encodings)\n", t.name, t.text.size(), ids,
                   bytes / timing.min / 1e6, timing.min, t.repeats);
    }
}

/// Opens safetensors files whose headers hold n tensors (or n empty entries) for
/// doubling n: the time per entry stays flat when the header parse is linear.
void safetensorsHeaders() {
    const auto folder = std::filesystem::temp_directory_path() / "quorvane-bench-safetensors";
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& header) {
        auto path = folder / "header.safetensors";
        std::string prefix(8, '\0');
        for (int i = 0; i < 8; ++i) prefix[i] = char((uint64_t(header.size()) >> (8 * i)) & 0xff);
        std::ofstream(path, std::ios::binary) << prefix << header;
        return path;
    };
    // Tensors are shaped [0] so that the file is its header alone.
    const std::string entries[] = {R"({"dtype":"BF16","shape":[0],"data_offsets":[0,0]})", "{}"};
    fmt::print("{:>9} {:>12} {:>14} {:>12} {:>14}\n", "entries", "tensors s", "tensors us/ea", "empty s",
               "empty us/ea");
    for (int n = 2'500; n <= 320'000; n *= 2) {
        double seconds[2];
        for (int kind = 0; kind < 2; ++kind) {
            std::string header = "{";
            for (int i = 0; i < n; ++i) {
                if (i) header += ',';
                header += "\"model.layers." + std::to_string(i) + ".weight\":" + entries[kind];
            }
            header += "}";
            auto path = write(header);
            seconds[kind] = timeRuns(
                                [&] {
                                    try {
                                        zimage::SafeTensorsReader reader(path);
                                    } catch (const zimage::Error&) {
                                        // the empty entries are refused after the parse
                                    }
                                },
                                3, 1)
                                .min;
        }
        fmt::print("{:>9} {:>12.4f} {:>14.3f} {:>12.4f} {:>14.3f}\n", n, seconds[0], seconds[0] / n * 1e6,
                   seconds[1], seconds[1] / n * 1e6);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    fmt::print("load average at start: {}\n", bench::loadAverage());
    // Products run in automatic precision (as a generation does) unless QUORVANE_PRECISION=float32.
    if (const char* chosen = std::getenv("QUORVANE_PRECISION"); chosen && std::string(chosen) == "float32")
        kit::nn::setPrecision(kit::nn::Precision::float32);
    const std::map<std::string, std::function<void()>> sections{
        {"matmul", matmul},
        {"ceiling", ceiling},
        {"block",
         [&] {
             std::vector<int> sides;
             int rounds = 0;
             for (int i = 2; i < argc; ++i) {
                 if (std::string(argv[i]) != "paired") {
                     sides.push_back(std::atoi(argv[i]));
                 } else {
                     rounds = 7;  // unless a count follows
                     if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                         rounds = std::atoi(argv[++i]);
                 }
             }
             block(sides, rounds);
         }},
        {"profile", [&] { profile(argc > 2 ? argv[2] : "bfloat16", argc > 3 ? std::atoi(argv[3]) : 512); }},
        {"step", step},
        {"text", text},
        {"vae", [&] { vae(argc > 2 ? std::atoi(argv[2]) : 512); }},
        {"conv", conv},
        {"quantized",
         [&] {
             std::vector<int> rows;
             for (int i = 2; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
             quantized(rows);
         }},
        {"attention", attention},
        {"kernels", bench::kernels},
        {"threads", threads},
        {"snapshot",
         [&] {
             if (argc > 2 && std::string(argv[2]) == "bfloat16") {
                 bench::fullPrecisionModelSnapshot(bench::cacheFolder() / "z-image-turbo-bf16-random");
                 return;
             }
             bench::quantizedModelSnapshot(bench::cacheFolder() / "z-image-turbo-8bit-random");
             bench::quantizedControlnetWeights(bench::cacheFolder() / "z-image-controlnet-8bit-random");
         }},
        {"generate",
         [&] {
             generate(argc > 2 ? std::atoi(argv[2]) : 512, argc > 3 ? std::atoi(argv[3]) : 9,
                      argc > 4 && std::string(argv[4]) == "guided", argc > 5 ? argv[5] : "8-bit");
         }},
        {"tokenizer", [&] { tokenizer(argc > 2 ? argv[2] : QUORVANE_SOURCE_DIR "/tests/data/tokenizer/bpe"); }},
        {"safetensors", safetensorsHeaders}};
    if (argc < 2 || !sections.count(argv[1])) {
        std::fprintf(stderr,
                     "usage: quorvane_bench matmul|ceiling|step|text|conv|attention|kernels|threads\n"
                     "       quorvane_bench block [image side ...] [paired [rounds]]\n"
                     "       quorvane_bench quantized [row count ...]\n"
                     "       quorvane_bench vae [image side]\n"
                     "       quorvane_bench tokenizer [tokenizer folder]\n"
                     "       quorvane_bench safetensors   (header parse time by entry count)\n"
                     "       quorvane_bench profile [float32|bfloat16|8-bit] [image side]\n"
                     "       quorvane_bench generate [image side] [steps] [plain|guided] [8-bit|bfloat16]\n"
                     "       quorvane_bench snapshot [bfloat16]   (writes generate's snapshots only)\n");
        return 2;
    }
    sections.at(argv[1])();
    fmt::print("load average at end: {}\n", bench::loadAverage());
    return 0;
}
