// Benchmarks of the CPU compute path. One section per process (bench/run.sh runs them
// all) so that each peak resident figure belongs to its own section:
//   quorvane_bench blas | quantized | attention | block | step | vae

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <mlx/mlx.h>

#include "bench/measure.h"
#include "bench/stand_in_block.h"
#include "bench/stand_in_vae.h"
#include "kit/nn/attention.h"
#include "kit/nn/compute.h"

extern "C" void openblas_set_num_threads(int threads);
extern "C" int openblas_get_num_threads();

namespace {

namespace mx = mlx::core;
using bench::medianSeconds;

const kit::nn::QuantizationSpec kEightBit{64, 8, "affine"};

void memoryLine(const char* what) {
    fmt::print("{}: peak resident {:.0f} MiB, MLX peak allocation {:.0f} MiB\n", what, bench::peakResidentMiB(),
               double(mx::get_peak_memory()) / (1 << 20));
}

// The float32 GEMM at the transformer's shapes, with one thread and with the configured count.
void blas() {
    fmt::print("libmlx.so binds cblas_sgemm to {}\n", bench::providerOf("cblas_sgemm"));
    fmt::print("libmlx.so binds sgetrf_ to {}\n", bench::providerOf("sgetrf_"));
    fmt::print("BLAS threads: {}\n", kit::nn::blasThreadCount());
    struct Shape {
        const char* name;
        int m, n, k;
    };
    const Shape shapes[] = {{"attention projection, 1024 tokens", 1024, 3840, 3840},
                            {"attention projection, 4096 tokens", 4096, 3840, 3840},
                            {"feed-forward up, 4096 tokens", 4096, 10240, 3840},
                            {"feed-forward down, 4096 tokens", 4096, 3840, 10240}};
    for (int threads : {1, kit::nn::blasThreadCount()}) {
        openblas_set_num_threads(threads);
        for (const auto& s : shapes)
            fmt::print("float32 GEMM {}x{}x{} ({}), {} thread(s): {:.1f} GFLOP/s\n", s.m, s.n, s.k, s.name, threads,
                       threads == 1 && s.m > 1024 ? 0.0 : bench::gemmGflops(s.m, s.n, s.k));
    }
    openblas_set_num_threads(kit::nn::blasThreadCount());
}

// Few-row quantized products: MLX's quantized kernel against dequantize + float32 GEMM.
void quantized() {
    const int in = 3840, out = 10240;
    auto w = mx::astype(mx::random::normal({out, in}, mx::float32, mx::random::key(1)), mx::bfloat16);
    for (const auto& spec : {kEightBit, kit::nn::QuantizationSpec{64, 4, "affine"}}) {
        auto q = mx::quantize(w, spec.groupSize, spec.bits, spec.mode);
        auto scales = mx::astype(q[1], mx::float32), biases = mx::astype(q[2], mx::float32);
        mx::eval({q[0], q[1], q[2], scales, biases});
        for (int rows : {1, 4, 16, 32, 64, 256}) {
            auto x = mx::random::normal({rows, in}, mx::float32, mx::random::key(2));
            mx::eval(x);
            double kernel = medianSeconds([&] {
                mx::eval(mx::quantized_matmul(x, q[0], scales, biases, true, spec.groupSize, spec.bits, spec.mode));
            });
            double gemm = medianSeconds([&] {
                auto dense = mx::dequantize(q[0], q[1], q[2], spec.groupSize, spec.bits, spec.mode, std::nullopt,
                                            mx::float32);
                mx::eval(mx::matmul(x, mx::transpose(dense)));
            });
            double bf16 = medianSeconds([&] { mx::eval(kit::nn::linearProduct(mx::astype(x, mx::bfloat16), w)); });
            fmt::print("{}-bit {}x{}, {:3d} rows: quantized kernel {:7.2f} ms, dequantize+GEMM {:7.2f} ms "
                       "(bfloat16 weight via float32 GEMM {:7.2f} ms)\n",
                       spec.bits, out, in, rows, kernel * 1e3, gemm * 1e3, bf16 * 1e3);
        }
    }
}

// The worst case the rotary table allows: 4,096 image tokens + ~1,500 caption tokens,
// 30 heads, a batch of two.
void attention() {
    const int batch = 2, heads = 30, length = 4096 + 1536, headDim = 128;
    auto q = mx::astype(mx::random::normal({batch, heads, length, headDim}, mx::float32, mx::random::key(1)),
                        mx::bfloat16);
    auto k = mx::astype(mx::random::normal({batch, heads, length, headDim}, mx::float32, mx::random::key(2)),
                        mx::bfloat16);
    mx::eval(q, k);
    mx::reset_peak_memory();
    double seconds = medianSeconds([&] { mx::eval(kit::nn::scaledDotProductAttention(q, k, k, 0.088f)); }, 1, 0);
    double flops = 4.0 * batch * heads * double(length) * length * headDim;
    fmt::print("chunked attention B={} heads={} L={} D={}: {:.2f} s, {:.1f} GFLOP/s\n", batch, heads, length, headDim,
               seconds, flops / seconds / 1e9);
    memoryLine("chunked attention");
}

// One full-width block at the 1024×1024 token count, bfloat16 against 8-bit weights.
void block() {
    const int imageTokens = 4096, captionTokens = 512, length = imageTokens + captionTokens;
    openblas_set_num_threads(kit::nn::blasThreadCount());
    double reference = bench::gemmGflops(4096, 3840, 3840);
    fmt::print("reference float32 GEMM 4096x3840x3840: {:.1f} GFLOP/s\n", reference);
    bench::BlockShape shape;
    auto x = mx::astype(mx::random::normal({1, length, shape.dim}, mx::float32, mx::random::key(3)), mx::bfloat16);
    auto c = mx::astype(mx::random::normal({1, shape.conditioning}, mx::float32, mx::random::key(4)), mx::bfloat16);
    auto rope = bench::randomRope(length, shape.dim / shape.heads);
    mx::eval(x, c, rope);
    std::map<std::string, double> times;
    for (auto [name, spec] : {std::pair{"bfloat16", std::optional<kit::nn::QuantizationSpec>()},
                              std::pair{"8-bit", std::optional(kEightBit)}}) {
        bench::StandInBlock blk(shape, spec, 10);
        mx::eval(blk.weights());
        double seconds = medianSeconds([&] { mx::eval(blk(x, c, rope)); });
        times[name] = seconds;
        double gflops = blk.flops(1, length) / seconds / 1e9;
        fmt::print("stand-in block, {} weights, L={} ({} image + {} caption): {:.2f} s, {:.1f} GFLOP/s = {:.2f} of "
                   "the GEMM\n",
                   name, length, imageTokens, captionTokens, seconds, gflops, gflops / reference);
    }
    fmt::print("8-bit / bfloat16 block time: {:.3f}\n", times["8-bit"] / times["bfloat16"]);
}

// One Turbo denoising step at 512×512 (1,024 image tokens) with random 8-bit weights:
// two image-token refiner blocks, two caption refiner blocks and 30 main blocks.
void step() {
    const int imageTokens = 1024, captionTokens = 512, layers = 30, refiners = 2;
    bench::BlockShape shape;
    std::vector<std::unique_ptr<bench::StandInBlock>> blocks;
    for (int i = 0; i < layers + 2 * refiners; ++i) {
        blocks.push_back(std::make_unique<bench::StandInBlock>(shape, kEightBit, 10 * i));
        mx::eval(blocks.back()->weights());
    }
    auto rand = [](mx::Shape s, int seed) {
        return mx::astype(mx::random::normal(s, mx::float32, mx::random::key(seed)), mx::bfloat16);
    };
    auto image = rand({1, imageTokens, shape.dim}, 1), caption = rand({1, captionTokens, shape.dim}, 2);
    auto c = rand({1, shape.conditioning}, 3);
    auto ropeImage = bench::randomRope(imageTokens, 128), ropeCaption = bench::randomRope(captionTokens, 128);
    auto ropeAll = bench::randomRope(imageTokens + captionTokens, 128);
    mx::eval(image, caption, c, ropeImage, ropeCaption, ropeAll);
    auto run = [&] {
        auto x = image, y = caption;
        for (int i = 0; i < refiners; ++i) x = (*blocks[i])(x, c, ropeImage);
        for (int i = 0; i < refiners; ++i) y = (*blocks[refiners + i])(y, c, ropeCaption);
        auto h = mx::concatenate({x, y}, 1);
        for (int i = 0; i < layers; ++i) h = (*blocks[2 * refiners + i])(h, c, ropeAll);
        mx::eval(h);
    };
    double seconds = medianSeconds(run, 1, 0);
    fmt::print("Turbo step 512x512 (8-bit, {} image + {} caption tokens, {} + 2x{} blocks): {:.2f} s\n", imageTokens,
               captionTokens, layers, refiners, seconds);
    memoryLine("Turbo step");
    std::printf("STEP_SECONDS %.3f\n", seconds);
}

void vae() {
    bench::StandInDecoder decoder;
    mx::eval(decoder.weights());
    auto latents = mx::random::normal({1, 64, 64, 16}, mx::float32, mx::random::key(1));
    mx::eval(latents);
    double seconds = medianSeconds([&] { mx::eval(decoder(latents)); }, 1, 0);
    fmt::print("VAE decode 512x512: {:.2f} s\n", seconds);
    memoryLine("VAE decode");
    std::printf("VAE_SECONDS %.3f\n", seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[128] = {};
        if (std::fgets(load, sizeof load, f)) fmt::print("load average at start: {}", load);
        std::fclose(f);
    }
    const std::map<std::string, void (*)()> sections{{"blas", blas},   {"quantized", quantized},
                                                      {"attention", attention}, {"block", block},
                                                      {"step", step},   {"vae", vae}};
    if (argc != 2 || !sections.count(argv[1])) {
        std::fprintf(stderr, "usage: quorvane_bench blas|quantized|attention|block|step|vae\n");
        return 2;
    }
    sections.at(argv[1])();
    return 0;
}
