/*
 * Times callables with a monotonic clock and reads process and machine figures on Linux: resident
 * memory, load averages, the library behind a symbol. Both medianSeconds and gemmGflops go through
 * timeRuns, which runs the warmups first and then keeps one wall time per run.
 */
#include "bench/measure.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include <mlx/mlx.h>

namespace bench {

namespace mx = mlx::core;

Timing timeRuns(const std::function<void()>& body, int runs, int warmups) {
    for (int i = 0; i < warmups; ++i) body();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // An even count takes the upper middle: four runs give index 2, the third smallest. At least
    // one run is needed, or front() has nothing to read.
    return {times.front(), times[times.size() / 2], runs};
}

double medianSeconds(const std::function<void()>& body, int runs, int warmups) {
    return timeRuns(body, runs, warmups).median;
}

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB.
    return double(usage.ru_maxrss) / 1024.0;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string providerOf(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "(unresolved)";
    return info.dli_fname;
}

double gemmGflops(int m, int n, int k, int runs, const std::string& dtype, int warmups) {
    auto type = dtype == "bfloat16" ? mx::bfloat16 : mx::float32;
    auto a = mx::astype(mx::random::normal({m, k}, mx::float32, mx::random::key(1)), type);
    auto b = mx::astype(mx::random::normal({n, k}, mx::float32, mx::random::key(2)), type);
    auto bt = mx::contiguous(mx::transpose(b));
    // MLX is lazy, so evaluating here keeps the making of the operands out of the timing even with
    // no warmups.
    mx::eval(a, bt);
    double seconds = timeRuns([&] { mx::eval(mx::matmul(a, bt)); }, runs, warmups).min;
    // Counts a multiply and an add per inner step: m = n = k = 1000 in 0.01 s gives 200. Starting
    // from 2.0 keeps the product in double, where int could overflow.
    return 2.0 * m * n * k / seconds / 1e9;
}

}  // namespace bench
