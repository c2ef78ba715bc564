// MLX as the wheel ships it: which BLAS libmlx.so binds to, and its float32 GEMM speed.

#include <fmt/format.h>

#include "bench/measure.h"

int main() {
    fmt::print("wheel BLAS: cblas_sgemm from {}\n", bench::providerOf("cblas_sgemm"));
    fmt::print("wheel BLAS: sgetrf_ from {}\n", bench::providerOf("sgetrf_"));
    // A smaller product than the transformer's: the reference BLAS takes tens of seconds there.
    for (int m : {256, 512})
        fmt::print("wheel BLAS: float32 GEMM {}x3840 · 3840x3840: {:.1f} GFLOP/s\n", m,
                   bench::gemmGflops(m, 3840, 3840));
    return 0;
}
