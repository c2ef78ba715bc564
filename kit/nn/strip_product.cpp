#include "kit/nn/strip_product.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/nn/conversion.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/scratch.h"
#include "kit/nn/thread_pool.h"

// Functions built for AVX2 with FMA, run only where the CPU has both.
#define KIT_NN_AVX2 __attribute__((target("avx2,fma")))

namespace kit::nn {

namespace {

// Rows of x the register kernel multiplies at a time, and the depth (elements
// along a row) of one pass over its accumulators: a block of packed x (6 × 256
// floats, 6 KiB) and of a strip (256 × 16, 16 KiB) stay in the first-level cache.
constexpr std::int64_t kRowBlock = 6;
constexpr std::int64_t kDepthBlock = 256;
// Bytes of packed x multiplied at a time (see stripProduct).
constexpr std::int64_t kChunkBytes = std::int64_t(8) << 20;

// c[6 × 16] (row stride ldc) = (or +=) a · b over `depth` elements: a holds 6
// rows of x interleaved (element k of each row, then element k + 1), b a strip
// (16 features of element k, then of k + 1). Twelve accumulators in registers.
KIT_NN_AVX2 void multiplyBlock(const float* a, const float* b, std::int64_t depth, float* c, std::int64_t ldc,
                               bool accumulate) {
    __m256 acc[kRowBlock][2];
#pragma GCC unroll 6
    for (int i = 0; i < kRowBlock; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k, a += kRowBlock, b += kStripFeatures) {
        const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
        for (int i = 0; i < kRowBlock; ++i) {
            const __m256 x = _mm256_broadcast_ss(a + i);
            acc[i][0] = _mm256_fmadd_ps(x, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(x, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < kRowBlock; ++i) {
        float* row = c + i * ldc;
        if (accumulate) {
            acc[i][0] = _mm256_add_ps(acc[i][0], _mm256_loadu_ps(row));
            acc[i][1] = _mm256_add_ps(acc[i][1], _mm256_loadu_ps(row + 8));
        }
        _mm256_storeu_ps(row, acc[i][0]);
        _mm256_storeu_ps(row + 8, acc[i][1]);
    }
}

// Eight vectors of eight, transposed: element k of v[j] becomes element j of v[k].
KIT_NN_AVX2 inline void transpose8(__m256 v[8]) {
    __m256 t[8], s[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        s[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
        v[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
    }
}

// Writes eight features' values for elements k … k + 7 (v[j]: feature j) into
// columns `column` … column + 7 of the strip's rows k … k + 7.
KIT_NN_AVX2 inline void storeTransposed(__m256 v[8], float* strip, std::int64_t k, std::int64_t column) {
    transpose8(v);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(strip + (k + i) * kStripFeatures + column, v[i]);
}

// Strip from rows of floats: rows[j] is feature j's row (nullptr past the weight).
KIT_NN_AVX2 void transposeRows(const float* const* rows, std::int64_t width, float* strip) {
    const std::int64_t whole = width / 8 * 8;
    for (std::int64_t half = 0; half < kStripFeatures; half += 8)
        for (std::int64_t k = 0; k < whole; k += 8) {
            __m256 v[8];
            for (int j = 0; j < 8; ++j)
                v[j] = rows[half + j] ? _mm256_loadu_ps(rows[half + j] + k) : _mm256_setzero_ps();
            storeTransposed(v, strip, k, half);
        }
    for (std::int64_t k = whole; k < width; ++k)
        for (std::int64_t j = 0; j < kStripFeatures; ++j) strip[k * kStripFeatures + j] = rows[j] ? rows[j][k] : 0.0f;
}

// Strip from 8-bit rows: q[j] is feature j's bytes (nullptr past the weight),
// scale[j] and bias[j] its groups' scales and biases; groupSize a multiple of 8.
KIT_NN_AVX2 void expandEightBit(const std::uint8_t* const* q, const float* const* scale, const float* const* bias,
                                std::int64_t width, std::int64_t groupSize, float* strip) {
    for (std::int64_t half = 0; half < kStripFeatures; half += 8)
        for (std::int64_t k = 0; k < width; k += 8) {
            const std::int64_t g = k / groupSize;
            __m256 v[8];
            for (int j = 0; j < 8; ++j) {
                const auto f = half + j;
                if (!q[f]) {
                    v[j] = _mm256_setzero_ps();
                    continue;
                }
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q[f] + k));
                const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
                v[j] = _mm256_fmadd_ps(values, _mm256_set1_ps(scale[f][g]), _mm256_set1_ps(bias[f][g]));
            }
            storeTransposed(v, strip, k, half);
        }
}

// Strips a thread takes at a time: four (64 features) where that leaves every
// thread at least eight such runs, fewer on narrower weights so the threads stay
// evenly loaded.
std::int64_t stripsPerRun(std::int64_t features) {
    const std::int64_t threads = poolThreadCount();
    std::int64_t strips = 4;
    while (strips > 1 && (features + strips * kStripFeatures - 1) / (strips * kStripFeatures) < 8 * threads)
        strips /= 2;
    return strips;
}

// Cleared while tests run the products of a CPU without the strip product.
std::atomic<bool> stripProductAllowed{true};

}  // namespace

bool stripProductRuns() {
    // With AVX-512, oneDNN's kernels multiply twice as many lanes per instruction.
    static const bool cpuRuns =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && !__builtin_cpu_supports("avx512f");
    return cpuRuns && stripProductAllowed.load(std::memory_order_relaxed);
}

void allowStripProduct(bool allowed) { stripProductAllowed.store(allowed, std::memory_order_relaxed); }

void stripProduct(const cpu::Rows& x, std::int64_t rows, std::int64_t width, std::int64_t features,
                  const StripFiller& fill, const ResultRows& store) {
    // x goes in chunks of rows whose packed form stays in the last-level cache while
    // every thread multiplies it by its strips; more chunks only expand the weight again.
    const std::int64_t chunks =
        std::max<std::int64_t>(1, (rows * width * std::int64_t(sizeof(float)) + kChunkBytes - 1) / kChunkBytes);
    const std::int64_t chunkRows = ((rows + chunks - 1) / chunks + kRowBlock - 1) / kRowBlock * kRowBlock;
    const std::int64_t strips = stripsPerRun(features), runFeatures = strips * kStripFeatures;
    Scratch packedX;
    auto* a = static_cast<float*>(packedX.reserve(std::size_t(chunkRows * width) * sizeof(float)));
    const PerThread<float> loadedRows{std::size_t(kRowBlock * width)};
    // Each thread's strips of the weight, then its results for the chunk's rows.
    const std::int64_t stripValues = strips * width * kStripFeatures;
    const PerThread<float> runs{std::size_t(stripValues + chunkRows * runFeatures)};
    for (std::int64_t firstRow = 0; firstRow < rows; firstRow += chunkRows) {
        const std::int64_t chunk = std::min(chunkRows, rows - firstRow);
        const std::int64_t blocks = (chunk + kRowBlock - 1) / kRowBlock;
        // Packed: blocks of 6 rows, element k of each row together (missing rows zero).
        parallelFor(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
            float* loaded = loadedRows.mine();
            for (auto block = begin; block < end; ++block) {
                float* to = a + block * kRowBlock * width;
                const float* from[kRowBlock];
                for (std::int64_t i = 0; i < kRowBlock; ++i) {
                    const auto r = block * kRowBlock + i;
                    from[i] = r < chunk ? x.floats(firstRow + r, width, loaded + i * width) : nullptr;
                }
                for (std::int64_t k = 0; k < width; ++k)
                    for (std::int64_t i = 0; i < kRowBlock; ++i) *to++ = from[i] ? from[i][k] : 0.0f;
            }
        });
        parallelFor((features + runFeatures - 1) / runFeatures, 1, [&](std::int64_t begin, std::int64_t end) {
            float* b = runs.mine();
            float* c = b + stripValues;
            if (width == 0) std::fill(c, c + blocks * kRowBlock * runFeatures, 0.0f);  // an empty sum
            for (auto run = begin; run < end; ++run) {
                const std::int64_t first = run * runFeatures, count = std::min(runFeatures, features - first);
                const std::int64_t used = (count + kStripFeatures - 1) / kStripFeatures;
                for (std::int64_t s = 0; s < used; ++s)
                    fill(first + s * kStripFeatures, std::min(kStripFeatures, count - s * kStripFeatures),
                         b + s * width * kStripFeatures);
                for (std::int64_t k = 0; k < width; k += kDepthBlock) {
                    const std::int64_t depth = std::min(kDepthBlock, width - k);
                    for (std::int64_t block = 0; block < blocks; ++block)
                        for (std::int64_t s = 0; s < used; ++s)
                            multiplyBlock(a + block * kRowBlock * width + k * kRowBlock,
                                          b + s * width * kStripFeatures + k * kStripFeatures, depth,
                                          c + block * kRowBlock * runFeatures + s * kStripFeatures,
                                          runFeatures, k > 0);
                }
                for (std::int64_t r = 0; r < chunk; ++r)
                    store(c + r * runFeatures, first, count, firstRow + r);
            }
        });
    }
}

StripFiller stripsOfRows(std::int64_t width, std::function<void(std::int64_t, float*)> loadRow) {
    auto buffers = std::make_shared<PerThread<float>>(std::size_t(kStripFeatures * width));
    return [width, loadRow = std::move(loadRow), buffers](std::int64_t first, std::int64_t count, float* strip) {
        float* values = buffers->mine();
        const float* rows[kStripFeatures];
        for (std::int64_t j = 0; j < kStripFeatures; ++j) {
            rows[j] = nullptr;
            if (j >= count) continue;
            loadRow(first + j, values + j * width);
            rows[j] = values + j * width;
        }
        transposeRows(rows, width, strip);
    };
}

std::optional<StripFiller> eightBitStrips(const mx::array& w, const mx::array& scales, const mx::array& biases,
                                          int groupSize) {
    if (!packedEvenly(w, scales, biases, groupSize, 8) || groupSize % 8 != 0 || w.strides()[1] != 1)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.data<std::uint32_t>());
    const std::int64_t rowBytes = std::int64_t(w.strides()[0]) * 4, groups = scales.shape(1);
    const std::int64_t width = groups * groupSize;
    auto buffers = std::make_shared<PerThread<float>>(std::size_t(2 * kStripFeatures * groups));
    return [=, scaleRows = cpu::Rows(scales, scales.shape()), biasRows = cpu::Rows(biases, biases.shape())](
               std::int64_t first, std::int64_t count, float* strip) {
        float* groupValues = buffers->mine();
        const std::uint8_t* q[kStripFeatures];
        const float *scale[kStripFeatures], *bias[kStripFeatures];
        for (std::int64_t j = 0; j < kStripFeatures; ++j) {
            q[j] = j < count ? bytes + (first + j) * rowBytes : nullptr;
            scale[j] = groupValues + j * groups;
            bias[j] = groupValues + (kStripFeatures + j) * groups;
            if (j >= count) continue;
            scaleRows.load(first + j, groups, groupValues + j * groups);
            biasRows.load(first + j, groups, groupValues + (kStripFeatures + j) * groups);
        }
        expandEightBit(q, scale, bias, width, groupSize, strip);
    };
}

}  // namespace kit::nn
