#include "bench/measure.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <mlx/mlx.h>

namespace bench {

namespace mx = mlx::core;

double medianSeconds(const std::function<void()>& body, int runs, int warmups) {
    for (int i = 0; i < warmups; ++i) body();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

std::string providerOf(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "(unresolved)";
    return info.dli_fname;
}

double gemmGflops(int m, int n, int k) {
    auto a = mx::random::normal({m, k}, mx::float32, mx::random::key(1));
    auto b = mx::random::normal({n, k}, mx::float32, mx::random::key(2));
    auto bt = mx::contiguous(mx::transpose(b));
    mx::eval(a, bt);
    double seconds = medianSeconds([&] { mx::eval(mx::matmul(a, bt)); });
    return 2.0 * m * n * k / seconds / 1e9;
}

}  // namespace bench
