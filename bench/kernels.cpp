#include "bench/kernels.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <mlx/mlx.h>

#include "bench/measure.h"
#include "bench/onednn_ceiling.h"
#include "kit/nn/attention.h"
#include "kit/nn/compute.h"
#include "kit/nn/fused.h"
#include "kit/nn/thread_pool.h"

namespace bench {

namespace {

namespace mx = mlx::core;
namespace nn = kit::nn;

// The default (Turbo) transformer's widths.
constexpr int kDim = 3840, kHeads = 30, kHeadDim = 128, kHidden = 10240;

mx::array random(mx::Shape shape, mx::Dtype dtype, int seed) {
    auto a = mx::astype(mx::random::normal(shape, mx::float32, mx::random::key(seed)), dtype);
    mx::eval(a);
    return a;
}

// Copy bandwidth on kit/nn's pool (every core): a 512 MiB buffer into another, both
// written once beforehand; read plus written bytes per second, the best of five.
double copyGBps() {
    const std::size_t bytes = std::size_t(512) << 20;
    std::vector<char> from(bytes, 1), to(bytes, 2);
    const std::int64_t chunk = 1 << 20;
    double seconds = timeRuns(
                         [&] {
                             nn::parallelFor(std::int64_t(bytes) / chunk, 1, [&](std::int64_t begin, std::int64_t end) {
                                 std::memcpy(to.data() + begin * chunk, from.data() + begin * chunk,
                                             std::size_t((end - begin) * chunk));
                             });
                         },
                         5, 1)
                         .min;
    return 2.0 * double(bytes) / seconds / 1e9;
}

double bytesOf(const std::vector<mx::array>& arrays) {
    double total = 0;
    for (const auto& a : arrays) total += double(a.nbytes());
    return total;
}

}  // namespace

void kernels() {
    fmt::print("compute: {}; {} threads; working precision {}\n", nn::computeDescription(), nn::blasThreadCount(),
               nn::workingType(mx::bfloat16) == mx::float32 ? "float32" : "bfloat16");
    const double copy = copyGBps();
    fmt::print("copy bandwidth (memcpy on every core, read + written): {:.1f} GB/s (load {})\n", copy, loadAverage());
    const auto working = nn::workingType(mx::bfloat16);
    const float eps = 1e-5f;
    for (int length : {1152, 4224}) {
        // What the block hands each stage: the residual stream in bfloat16, products' outputs in the working precision.
        auto x = random({1, length, kDim}, mx::bfloat16, 1);
        auto product = random({1, length, kDim}, working, 2);
        auto wide1 = random({1, length, kHidden}, working, 3), wide3 = random({1, length, kHidden}, working, 4);
        auto scale = random({1, 1, kDim}, mx::bfloat16, 5), gate = random({1, 1, kDim}, mx::bfloat16, 6);
        auto weight = random({kDim}, mx::bfloat16, 7), headWeight = random({kHeadDim}, mx::bfloat16, 8);
        auto freqs = random({length, kHeadDim / 2, 2}, mx::float32, 9);
        auto q4 = mx::reshape(product, {1, length, kHeads, kHeadDim});

        struct Stage {
            const char* name;
            std::function<mx::array()> fused, composed;
            double bytes;  // read and written by the fused stage
        };
        const Stage stages[] = {
            {"norm + modulation", [&] { return nn::normModulate(x, weight, eps, scale, std::nullopt, working); },
             [&] { return nn::modulate(nn::rmsNorm(x, weight, eps), scale); },
             bytesOf({x}) + double(x.size() * mx::size_of(working))},
            {"q (or k) norm + rotary", [&] { return nn::normRotary(q4, headWeight, eps, freqs, working); },
             [&] {
                 return mx::contiguous(mx::transpose(nn::rotaryInterleaved(nn::rmsNorm(q4, headWeight, eps), freqs),
                                                     {0, 2, 1, 3}));
             },
             2 * bytesOf({product}) + bytesOf({freqs})},
            {"SiLU(w1) * w3", [&] { return nn::siluGate(wide1, wide3, working); },
             [&] { return nn::siluGate(wide1, wide3); }, 3 * bytesOf({wide1})},
            {"norm + gate + residual", [&] { return nn::normGatedResidual(x, gate, product, weight, eps); },
             [&] { return nn::gatedResidual(x, gate, nn::rmsNorm(product, weight, eps)); },
             2 * bytesOf({x}) + bytesOf({product})},
        };
        for (const auto& s : stages) {
            double fused = timeRuns([&] { mx::eval(s.fused()); }, 5, 1).min;
            double composed = timeRuns([&] { mx::eval(s.composed()); }, 3, 1).min;
            double rate = s.bytes / fused / 1e9;
            fmt::print(
                "  L={} {:<24} fused {:6.2f} ms, {:5.1f} GB/s = {:.2f} of copy; the single kernels it replaces "
                "{:6.2f} ms (load {})\n",
                length, s.name, fused * 1e3, rate, rate / copy, composed * 1e3, loadAverage());
        }

        // Attention as the block runs it: q and k [B, H, L, D] from the rotary
        // stage, v a transposed view of a product's output, all in the working precision.
        auto q = nn::normRotary(q4, headWeight, eps, freqs, working);
        auto k = nn::normRotary(mx::reshape(random({1, length, kDim}, working, 11), {1, length, kHeads, kHeadDim}),
                                headWeight, eps, freqs, working);
        auto v = mx::transpose(mx::reshape(random({1, length, kDim}, working, 10), {1, length, kHeads, kHeadDim}),
                               {0, 2, 1, 3});
        mx::eval(q, k, v);
        const float scaleFactor = 1.0f / std::sqrt(float(kHeadDim));
        auto t = timeRuns([&] { mx::eval(nn::scaledDotProductAttention(q, k, v, scaleFactor)); }, 3, 1);
        // Its two products as bare GEMMs on every core, per head: scores [L, D]·[D, L]
        // and values [L, L]·[L, D], float32 or bfloat16 as the products run.
        const bool bfloat16 = nn::bfloat16Products();
        auto scores = onednnGemm(length, length, kHeadDim, bfloat16, 3);
        auto values = onednnGemm(length, kHeadDim, length, bfloat16, 3);
        const double perHead = 2.0 * length * length * kHeadDim;
        const double gemms = kHeads * (perHead / (scores.gflops * 1e9) + perHead / (values.gflops * 1e9));
        fmt::print(
            "  L={} attention (30 heads of 128): {:.3f} s (median {:.3f}); its two products as bare GEMMs {:.3f} s "
            "(scores {:.0f}, values {:.0f} GFLOP/s, {}): {:.2f}x (load {})\n",
            length, t.min, t.median, gemms, scores.gflops, values.gflops, scores.implementation, t.min / gemms,
            loadAverage());
    }
}

}  // namespace bench
