#pragma once
// A float32 GEMM for weights that are expanded as they are multiplied (an
// affine-quantized or bfloat16 weight, a few hundred rows of x). x is packed once
// for the whole product; each thread then takes a few strips of 16 of the weight's
// features at a time, expands them from their stored form straight into the layout
// its register kernel reads (AVX2 with FMA: 6 rows × 16 features of
// accumulators), and multiplies every row of x by them. The stored weight is read
// once; no expanded copy of more than a thread's few strips exists, and nothing
// (x least of all) is packed again for each strip, as a BLAS called strip by
// strip would. Used by kit/nn's tiled products where stripProductRuns().

#include <cstdint>
#include <functional>
#include <optional>

#include <mlx/mlx.h>

#include "kit/nn/cpu_kernel.h"

namespace kit::nn {

namespace mx = mlx::core;

/// Fewer rows of x read the weight with dot products (memory-bound either way).
inline constexpr int kStripProductMinRows = 9;

/// Features of a strip: the width the register kernel multiplies at a time.
inline constexpr std::int64_t kStripFeatures = 16;

/// Writes features [first, first + count) (count ≤ kStripFeatures) of a weight
/// [features, width] into `strip` as `width` rows of kStripFeatures floats (row k
/// holds element k of each feature; columns past `count` are zero).
using StripFiller = std::function<void(std::int64_t first, std::int64_t count, float* strip)>;

/// Receives row r of the result's columns [first, first + count), as float32.
using ResultRows = std::function<void(const float* values, std::int64_t first, std::int64_t count, std::int64_t r)>;

/// Whether stripProduct runs: on a CPU with AVX2 and FMA and without AVX-512,
/// unless allowStripProduct(false) holds it off.
bool stripProductRuns();

/// Lets the strip product run where the CPU has it (the default), or holds it off
/// so that the products take the path of a CPU without it (AVX-512, or no AVX2).
/// Tests run their tables both ways; set it while no product runs.
void allowStripProduct(bool allowed);

/// x [rows, width] (rows of any float dtype and layout, read straight into the
/// packed form) · Wᵀ for a weight of `features` rows that `fill` expands, on
/// every core; each thread hands every row of its columns to `store` once they
/// are complete. Only where stripProductRuns().
void stripProduct(const cpu::Rows& x, std::int64_t rows, std::int64_t width, std::int64_t features,
                  const StripFiller& fill, const ResultRows& store);

/// Strips of a weight given row by row: loadRow(n, dst) writes feature n's
/// `width` values as float32.
StripFiller stripsOfRows(std::int64_t width, std::function<void(std::int64_t, float*)> loadRow);

/// Strips of an 8-bit affine weight as mx::quantize lays it out (words w [out,
/// width/4] with unit stride along a row, scales and biases [out, width/groupSize]
/// of any float dtype), each element scale · q + bias. Nothing when the layout is
/// another (callers then expand its rows through stripsOfRows).
std::optional<StripFiller> eightBitStrips(const mx::array& w, const mx::array& scales, const mx::array& biases,
                                          int groupSize);

}  // namespace kit::nn
