#pragma once
// What the CPU's multiply units can do at most, measured: the cores' clock while
// they all run, and the throughput of the widest unit the products use (AMX tiles,
// AVX512-BF16 pair dot products, AVX-512 or AVX2 FMA) on operands held in
// registers or tiles, so that no memory or cache takes part.

#include <string>

namespace bench {

/// The all-core clock in GHz: every thread runs a chain of dependent integer
/// additions (one per cycle) at once; the median of the threads' clocks.
double scalarClockGhz(int threads);

/// A unit's measured throughput.
struct UnitPeak {
    std::string unit;             ///< e.g. "AVX2 FMA, float32"
    double flopsPerCycle = 0;     ///< per core, by the instruction set's documentation
    double gflops = 0;            ///< measured on `threads` threads
};

/// The unit of `cpuClass` ("AMX", "AVX512-BF16", "AVX-512", "AVX2"; anything else
/// has none: zero GFLOP/s) on `threads` threads, its operands random values of
/// magnitude about one, or zeros (`zeros`): a unit that draws less power on zeros
/// may keep a higher clock on them.
UnitPeak unitPeak(const std::string& cpuClass, int threads, bool zeros);

}  // namespace bench
