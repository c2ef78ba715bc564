#pragma once
// The ceilings the matrix products are measured against: oneDNN's own GEMM on
// operands already in place, in its preferred (blocked) weight layout.

#include <string>

namespace bench {

/// A ceiling: GFLOP/s and the implementation oneDNN ran (e.g. "brg:avx512_core_amx_bf16").
struct Ceiling {
    double gflops = 0;
    std::string implementation;
};

/// What the operands of a bare GEMM hold.
enum class Operands {
    ones,       ///< every element 1 (few bits change, which may spare power)
    random,     ///< values of magnitude about one, random sign and mantissa: real data
    untouched,  ///< never written: every page of them reads as the kernel's one page of zeros
};

/// [m, k] · [k, n] through oneDNN's matmul on kit/nn's thread count: float32
/// throughout, or bfloat16 operands with float32 accumulation and a bfloat16
/// result. The minimum of `runs` timed runs after one untimed run. Zero GFLOP/s and
/// no implementation when oneDNN has no kernel for it on this CPU.
Ceiling onednnGemm(int m, int n, int k, bool bfloat16, int runs = 3, Operands operands = Operands::random);

}  // namespace bench
