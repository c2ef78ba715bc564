#include "kit/nn/compute.h"

#include "kit/nn/conversion.h"
#include "kit/nn/convolution.h"
#include "kit/nn/matrix_product.h"
#include "kit/nn/onednn.h"
#include "kit/nn/strip_product.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

// OpenBLAS's own controls (the library is linked through cmake/Blas.cmake).
extern "C" {
void openblas_set_num_threads(int threads);
}

namespace kit::nn {

bool onCpu() { return mx::default_device() == mx::Device::cpu; }

namespace {
std::atomic<Precision> chosenPrecision{Precision::automatic};
}  // namespace

void setPrecision(Precision precision) { chosenPrecision.store(precision); }

Precision precision() { return chosenPrecision.load(); }

bool bfloat16Products() { return precision() == Precision::automatic && onednn::bfloat16Native(); }

std::string cpuClass() {
    const auto isa = onednn::cpuIsa();
    if (isa == "avx512_core_amx") return "AMX";
    if (isa == "avx512_core_bf16") return "AVX512-BF16";
    if (isa.rfind("avx512", 0) == 0) return "AVX-512";
    if (isa.rfind("avx2", 0) == 0) return "AVX2";
    return "other";
}

std::string computeDescription() {
    const auto& implementation = onednn::bfloat16Implementation();
    return cpuClass() + " (" + onednn::cpuIsa() + "); bfloat16 products: " +
           (onednn::bfloat16Native() ? implementation
                                     : "not native (" + (implementation.empty() ? "none" : implementation) + ")") +
           "; threads wait: " + threadWaiting();
}

extern const bool passiveWaitingLinked;  // passive_waiting.cpp

std::string threadWaiting() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return passiveWaitingLinked && policy ? policy : "the runtime's default";
}

namespace {

int positiveEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return 0;
    int n = std::atoi(value);
    return n > 0 ? n : 0;
}

std::string readTopology(int cpu, const char* entry) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + entry);
    std::string value;
    in >> value;
    return value;
}

// Distinct (package, core) pairs among the CPUs this process may run on.
int physicalCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::max(1u, std::thread::hardware_concurrency()));
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        auto core = readTopology(cpu, "core_id");
        if (core.empty()) return std::max(1, CPU_COUNT(&set));  // no topology: count logical CPUs
        cores.emplace(readTopology(cpu, "physical_package_id"), core);
    }
    return std::max<int>(1, int(cores.size()));
}

// Sets OpenBLAS's thread count once, before main(), unless the user chose one.
const int appliedBlasThreads = [] {
    if (positiveEnv("OPENBLAS_NUM_THREADS") || positiveEnv("OMP_NUM_THREADS")) return 0;
    int n = physicalCores();
    openblas_set_num_threads(n);
    return n;
}();

mx::Dtype resultType(const mx::array& a, const mx::array& b) { return mx::promote_types(a.dtype(), b.dtype()); }

// Conversions run on every core (kit/nn/conversion.h).
mx::array toF32(const mx::array& a) { return castFloat(a, mx::float32); }

std::atomic<int> chosenThreads{0};  // set by setComputeThreads; 0 = the default
}  // namespace

int blasThreadCount() {
    if (int n = chosenThreads.load(); n > 0) return n;
    if (int n = positiveEnv("OPENBLAS_NUM_THREADS")) return n;
    if (int n = positiveEnv("OMP_NUM_THREADS")) return n;
    return appliedBlasThreads;
}

void setComputeThreads(int threads) {
    chosenThreads.store(std::max(0, threads));
    openblas_set_num_threads(blasThreadCount());
}

mx::array linearProduct(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias) {
    if (!onCpu()) {
        auto wt = mx::transpose(w);
        return bias ? mx::addmm(*bias, x, wt) : mx::matmul(x, wt);
    }
    auto outType = resultType(x, w);
    if (bias) outType = mx::promote_types(outType, bias->dtype());
    if (x.size() == 0 || w.size() == 0) {
        // No rows, no outputs, or an inner dimension of nothing (an adapter of
        // rank 0): a sum over nothing is zero, and no kernel is asked.
        auto shape = x.shape();
        shape.back() = w.shape(0);
        auto y = mx::zeros(shape, outType);
        return bias ? castFloat(mx::add(y, *bias), outType) : y;
    }
    int rows = x.ndim() > 1 ? int(x.size() / x.shape().back()) : 1;
    // On the matrix engine: bfloat16 operands, float32 accumulation.
    if (bfloat16Products() && (rows >= kMatrixEngineMinRows || w.dtype() == mx::float32))
        if (auto y = bfloat16LinearProduct(x, w, bias, outType)) return *y;
    // A stored (bfloat16) weight is converted strip by strip, tile by tile or panel
    // by panel into the GEMMs, never as a whole; a float32 weight goes to the strip
    // product, or above a few hundred rows to oneDNN's float32 matmul as it is.
    if (w.dtype() != mx::float32 || rows > kTiledProductMaxRows ||
        (rows >= kStripProductMinRows && stripProductRuns()))
        if (auto y = tiledLinearProduct(x, w, bias, outType)) return *y;
    // Fold the leading dims into one so the BLAS sees a single large GEMM.
    auto shape = x.shape();
    int in = shape.back();
    auto x2 = mx::reshape(toF32(x), {-1, in});
    auto wt = mx::transpose(toF32(w));
    auto y = bias ? mx::addmm(toF32(*bias), x2, wt) : mx::matmul(x2, wt);
    shape.back() = w.shape(0);
    return castFloat(mx::reshape(y, shape), outType);
}

mx::array matmul(const mx::array& a, const mx::array& b) {
    if (!onCpu() || a.size() == 0 || b.size() == 0) return mx::matmul(a, b);
    // A product with one matrix on the right is a linear product with its transpose.
    if (bfloat16Products() && b.ndim() == 2 && a.ndim() >= 2)
        if (auto y = bfloat16LinearProduct(a, mx::transpose(b), std::nullopt, resultType(a, b))) return *y;
    return castFloat(mx::matmul(toF32(a), toF32(b)), resultType(a, b));
}

mx::array quantizedLinearProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                 const std::optional<mx::array>& biases, int groupSize, int bits,
                                 const std::string& mode, const std::optional<mx::array>& bias) {
    if (!onCpu()) {
        auto y = mx::quantized_matmul(x, w, scales, biases, true, groupSize, bits, mode);
        return bias ? mx::add(y, *bias) : y;
    }
    auto outType = mx::promote_types(x.dtype(), scales.dtype());
    if (mode == "mxfp4") outType = x.dtype();
    // Affine scales and biases in float32 (they are small): both kernels run faster on them.
    auto scales32 = mode == "affine" ? toF32(scales) : scales;
    auto biases32 = biases ? std::optional(toF32(*biases)) : std::nullopt;
    int rows = x.ndim() > 1 ? int(x.size() / x.shape().back()) : 1;
    if (mode == "affine" && biases && bfloat16Products() && rows >= kMatrixEngineMinRows)
        if (auto y = bfloat16QuantizedProduct(x, w, scales, *biases, groupSize, bits, bias, outType)) return *y;
    if (mode == "affine" && biases)
        if (auto y = quantizedTiledProduct(x, w, scales, *biases, groupSize, bits, bias, outType)) return *y;
    if (rows <= kQuantizedKernelMaxRows) {
        // Few rows: MLX's kernel on the packed weight beats dequantizing the layer.
        auto y = mx::quantized_matmul(toF32(x), w, scales32, biases32, true, groupSize, bits, mode);
        if (bias) y = mx::add(y, toF32(*bias));
        return castFloat(y, outType);
    }
    // Just-in-time dequantization of this one layer into float32, on every core.
    auto dense = mode == "affine" && biases
                     ? dequantizeAffine(w, scales, *biases, groupSize, bits)
                     : mx::dequantize(w, scales32, biases32, groupSize, bits, mode, std::nullopt, mx::float32);
    return castFloat(linearProduct(toF32(x), dense, bias ? std::optional(toF32(*bias)) : std::nullopt), outType);
}

std::string productImplementation(int rows, int in, int out, mx::Dtype weightType, int bits) {
    if (!onCpu()) return "MLX's own kernels";
    const bool quantized = bits > 0;
    if (bfloat16Products() && (rows >= kMatrixEngineMinRows || (!quantized && weightType == mx::float32))) {
        auto implementation = bfloat16ProductImplementation(rows, in, out);
        if (onednn::nativeBfloat16Implementation(implementation)) {
            const auto bitWidth = std::to_string(bits);
            if (quantized) return "oneDNN " + implementation + ", " + bitWidth + "-bit panels dequantized on all cores";
            if (weightType != mx::bfloat16) return "oneDNN " + implementation + ", weight converted";
            return "oneDNN " + implementation + (rows >= kPackMinRows ? ", weight packed once" : ", weight as stored");
        }
    }
    const bool expanded = quantized || weightType != mx::float32;
    if ((expanded || rows <= kTiledProductMaxRows) && rows < kStripProductMinRows)
        return expanded ? "kit/nn dot products on rows of the weight" : "OpenBLAS sgemm";
    if ((expanded || rows <= kTiledProductMaxRows) && stripProductRuns())
        return quantized ? "kit/nn AVX2 strips, x packed once, " + std::to_string(bits) + "-bit weight expanded into them"
                         : "kit/nn AVX2 strips, x packed once, weight expanded into them";
    if (expanded && rows <= kTiledProductMaxRows) return "OpenBLAS sgemm per thread on tiles of the weight";
    if (quantized) return "oneDNN float32 matmul, " + std::to_string(bits) + "-bit panels dequantized on all cores";
    if (rows > kTiledProductMaxRows)
        return weightType == mx::float32 ? "oneDNN float32 matmul"
                                         : "oneDNN float32 matmul, panels converted to float32 on all cores";
    return "OpenBLAS sgemm";
}

mx::array conv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                 std::pair<int, int> stride, std::pair<int, int> padding) {
    if (!onCpu()) {
        auto y = mx::conv2d(x, w, stride, padding);
        return bias ? mx::add(y, *bias) : y;
    }
    return cpuConv2d(x, w, bias, stride, padding, resultType(x, w));
}

}  // namespace kit::nn
