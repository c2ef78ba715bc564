#include "bench/unit_peak.h"

#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

/// Runs body(thread) on `threads` threads started together; each one's wall time in seconds.
std::vector<double> onThreads(int threads, const std::function<void(int)>& body) {
    std::vector<double> seconds(std::size_t(std::max(1, threads)));
    std::latch start(std::ptrdiff_t(seconds.size()));
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < seconds.size(); ++t)
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            const auto begin = Clock::now();
            body(int(t));
            seconds[t] = std::chrono::duration<double>(Clock::now() - begin).count();
        });
    for (auto& worker : workers) worker.join();
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A hundred dependent additions: a hundred cycles, whatever else the core can do.
void addChain(long iterations) {
    std::uint64_t x = 0;
    for (long i = 0; i < iterations; ++i) asm volatile(".rept 100\n\taddq $1, %0\n\t.endr" : "+r"(x));
}

// Values of magnitude about one, of random sign and mantissa, or zeros.
std::vector<float> operandValues(std::size_t n, bool zeros, unsigned seed) {
    std::vector<float> values(n, 0.0f);
    if (zeros) return values;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> magnitude(0.5f, 1.5f);
    for (auto& v : values) v = (random() & 1 ? 1.0f : -1.0f) * magnitude(random);
    return values;
}

// Each unit's loop: independent accumulators (enough to cover the instruction's
// latency on two ports), operands alternating between registers so that the
// multipliers see changing values. Returns a value of the accumulators so that
// nothing is left out.

__attribute__((target("avx2,fma"))) float avx2Loop(long iterations, const float* operands) {
    constexpr int kAcc = 10;
    __m256 acc[kAcc], a[2], b[2];
    for (int j = 0; j < kAcc; ++j) acc[j] = _mm256_loadu_ps(operands + 8 * (j % 4));
    for (int j = 0; j < 2; ++j) a[j] = _mm256_loadu_ps(operands + 32 + 8 * j), b[j] = _mm256_loadu_ps(operands + 48 + 8 * j);
    for (long i = 0; i < iterations; ++i)
        for (int j = 0; j < kAcc; ++j) acc[j] = _mm256_fmadd_ps(a[j & 1], b[(j >> 1) & 1], acc[j]);
    __m256 sum = acc[0];
    for (int j = 1; j < kAcc; ++j) sum = _mm256_add_ps(sum, acc[j]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx512f"))) float avx512Loop(long iterations, const float* operands) {
    constexpr int kAcc = 16;
    __m512 acc[kAcc], a[2], b[2];
    for (int j = 0; j < kAcc; ++j) acc[j] = _mm512_loadu_ps(operands + 16 * (j % 4));
    for (int j = 0; j < 2; ++j) a[j] = _mm512_loadu_ps(operands + 64 + 16 * j), b[j] = _mm512_loadu_ps(operands + 96 + 16 * j);
    for (long i = 0; i < iterations; ++i)
        for (int j = 0; j < kAcc; ++j) acc[j] = _mm512_fmadd_ps(a[j & 1], b[(j >> 1) & 1], acc[j]);
    __m512 sum = acc[0];
    for (int j = 1; j < kAcc; ++j) sum = _mm512_add_ps(sum, acc[j]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx512f,avx512bf16"))) float avx512Bf16Loop(long iterations, const float* operands) {
    constexpr int kAcc = 16;
    __m512 acc[kAcc];
    __m512bh a[2], b[2];
    for (int j = 0; j < kAcc; ++j) acc[j] = _mm512_loadu_ps(operands + 16 * (j % 4));
    for (int j = 0; j < 2; ++j) {
        a[j] = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(operands + 64 + 32 * j), _mm512_loadu_ps(operands + 80 + 32 * j));
        b[j] = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(operands + 128 + 32 * j), _mm512_loadu_ps(operands + 144 + 32 * j));
    }
    for (long i = 0; i < iterations; ++i)
        for (int j = 0; j < kAcc; ++j) acc[j] = _mm512_dpbf16_ps(acc[j], a[j & 1], b[(j >> 1) & 1]);
    __m512 sum = acc[0];
    for (int j = 1; j < kAcc; ++j) sum = _mm512_add_ps(sum, acc[j]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

// AMX: tiles 4-7 hold two 16×32 bfloat16 operands of each side, tiles 0-3 their
// four 16×16 float32 products, accumulated.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

// Linux hands out the tile registers' state only on request, once per process.
bool amxPermitted() {
    static const bool permitted = [] {
        constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
        constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
        return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
    }();
    return permitted;
}

__attribute__((target("amx-tile,amx-bf16"))) float amxLoop(long iterations, const float* operands) {
    alignas(64) std::uint16_t tiles[4][16 * 32];
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 16 * 32; ++i) {
            const float v = operands[(t * 16 * 32 + i) % 256];
            std::uint32_t bits;
            __builtin_memcpy(&bits, &v, 4);
            tiles[t][i] = std::uint16_t(bits >> 16);
        }
    TileConfig config;
    for (int t = 0; t < 8; ++t) config.rows[t] = 16, config.bytesPerRow[t] = 64;
    _tile_loadconfig(&config);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    _tile_loadd(4, tiles[0], 64);
    _tile_loadd(5, tiles[1], 64);
    _tile_loadd(6, tiles[2], 64);
    _tile_loadd(7, tiles[3], 64);
    for (long i = 0; i < iterations; ++i) {
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
    }
    alignas(64) float result[16 * 16];
    _tile_stored(0, result, 64);
    _tile_release();
    return result[0];
}

struct Unit {
    const char* name;
    double flopsPerCycle;         // per core: lanes × 2 × the units that issue them each cycle
    double flopsPerIteration;     // of one iteration of its loop
    float (*loop)(long, const float*);
};

Unit unitOf(const std::string& cpuClass) {
    // AMX: one 16×16×32 tile product (16,384 FLOP) every 16 cycles. The others: two
    // units each issuing one instruction per cycle (some AVX-512 parts have one).
    if (cpuClass == "AMX") return {"AMX tiles, bfloat16", 1024, 4 * 16 * 16 * 32 * 2.0, amxLoop};
    if (cpuClass == "AVX512-BF16") return {"AVX512-BF16 pair dot products", 128, 16 * 64.0, avx512Bf16Loop};
    if (cpuClass == "AVX-512") return {"AVX-512 FMA, float32", 64, 16 * 32.0, avx512Loop};
    if (cpuClass == "AVX2") return {"AVX2 FMA, float32", 32, 10 * 16.0, avx2Loop};
    return {"none", 0, 0, nullptr};
}

}  // namespace

// A shared host takes cores away now and then, never lends more: the best of a
// few rounds is the machine's.
constexpr int kRounds = 5;

double scalarClockGhz(int threads) {
    constexpr long kIterations = 3'000'000;  // 3·10⁸ cycles, about 0.1 s
    addChain(kIterations / 10);
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto seconds = onThreads(threads, [](int) { addChain(kIterations); });
        best = std::max(best, 100.0 * kIterations / median(seconds) / 1e9);
    }
    return best;
}

UnitPeak unitPeak(const std::string& cpuClass, int threads, bool zeros) {
    const auto unit = unitOf(cpuClass);
    UnitPeak peak{unit.name, unit.flopsPerCycle, 0};
    if (!unit.loop || (cpuClass == "AMX" && !amxPermitted())) return peak;
    const auto operands = operandValues(256, zeros, 7);
    // Iterations for about 0.3 s, from a short run on one thread.
    long iterations = 100'000;
    for (;;) {
        const auto begin = Clock::now();
        volatile float sink = unit.loop(iterations, operands.data());
        (void)sink;
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (seconds > 0.02) {
            iterations = std::max(1L, long(double(iterations) * 0.3 / seconds));
            break;
        }
        iterations *= 4;
    }
    // All threads at once; the sum of their rates (a thread the host held up for a
    // moment lowers only its own).
    std::vector<float> sinks(std::size_t(std::max(1, threads)));
    for (int round = 0; round < kRounds; ++round) {
        auto seconds =
            onThreads(threads, [&](int t) { sinks[std::size_t(t)] = unit.loop(iterations, operands.data()); });
        double rate = 0;
        for (double s : seconds) rate += double(iterations) * unit.flopsPerIteration / s;
        peak.gflops = std::max(peak.gflops, rate / 1e9);
    }
    return peak;
}

}  // namespace bench
