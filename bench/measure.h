#pragma once
// Timing and memory probes shared by the benchmarks.

#include <functional>
#include <string>

namespace bench {

/// Wall times in seconds of several timed calls.
struct Timing {
    double min = 0;
    double median = 0;
    int runs = 0;
};

/// Times `runs` calls of `body` after `warmups` untimed ones. `body` must evaluate
/// what it computes (mx::eval) before it returns, so evaluation is inside the timing.
Timing timeRuns(const std::function<void()>& body, int runs = 3, int warmups = 1);

/// Median wall time in seconds of `runs` calls of `body` after `warmups` untimed ones.
double medianSeconds(const std::function<void()>& body, int runs = 3, int warmups = 1);

/// Peak resident set size of this process so far, in MiB.
double peakResidentMiB();

/// The 1-, 5- and 15-minute load averages as /proc/loadavg writes them.
std::string loadAverage();

/// The file of the library that defines `symbol` first in the global search order.
std::string providerOf(const char* symbol);

/// GFLOP/s of a product [m, k] · [n, k]ᵀ through mx::matmul in `dtype` (float32 when
/// otherwise), from the minimum of `runs` timed runs after `warmups` untimed ones.
double gemmGflops(int m, int n, int k, int runs = 3, const std::string& dtype = "float32", int warmups = 1);

}  // namespace bench
