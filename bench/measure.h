#pragma once
// Timing and memory probes shared by the benchmarks.

#include <functional>
#include <string>

namespace bench {

/// Median wall time in seconds of `runs` calls of `body` after `warmups` untimed ones.
/// `body` must evaluate what it computes (mx::eval) before it returns.
double medianSeconds(const std::function<void()>& body, int runs = 3, int warmups = 1);

/// Peak resident set size of this process so far, in MiB.
double peakResidentMiB();

/// The file of the library that defines `symbol` first in the global search order.
std::string providerOf(const char* symbol);

/// GFLOP/s of a float32 product [m, k] · [n, k]ᵀ through mx::matmul (median of a few runs).
double gemmGflops(int m, int n, int k);

}  // namespace bench
