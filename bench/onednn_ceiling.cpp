#include "bench/onednn_ceiling.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <dnnl.hpp>

#include "bench/measure.h"
#include "kit/nn/compute.h"

namespace bench {

namespace {

/// Anonymous memory of its own mapping: pages of zeros until written.
struct Mapping {
    explicit Mapping(std::size_t bytes) : size(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = p == MAP_FAILED ? nullptr : p;
    }
    ~Mapping() {
        if (data) munmap(data, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::size_t size;
    void* data;
};

/// 1 MiB of values with random sign and mantissa and the exponent of 1 (magnitudes
/// from 1 to 2), as bfloat16 or float32.
const std::vector<unsigned char>& randomPattern(bool bfloat16) {
    static const auto make = [](bool halves) {
        std::vector<unsigned char> bytes(std::size_t(1) << 20);
        std::mt19937 random(11);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const std::uint32_t r = std::uint32_t(random());
            if (halves) {
                const std::uint16_t lo = std::uint16_t(0x3f80 | (r & 0x807f));
                const std::uint16_t hi = std::uint16_t(0x3f80 | ((r >> 16) & 0x807f));
                std::memcpy(bytes.data() + i, &lo, 2);
                std::memcpy(bytes.data() + i + 2, &hi, 2);
            } else {
                const std::uint32_t v = 0x3f800000u | (r & 0x807fffffu);
                std::memcpy(bytes.data() + i, &v, 4);
            }
        }
        return bytes;
    };
    static const auto halves = make(true), singles = make(false);
    return bfloat16 ? halves : singles;
}

}  // namespace

Ceiling onednnGemm(int m, int n, int k, bool bfloat16, int runs, Operands operands) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    omp_set_num_threads(kit::nn::blasThreadCount());
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dt type = bfloat16 ? dt::bf16 : dt::f32;
    dnnl::memory::desc a({m, k}, type, tag::ab), b({k, n}, type, tag::any), c({m, n}, type, tag::ab);
    dnnl::matmul::primitive_desc pd;
    try {
        pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, b, c), engine);
    } catch (const dnnl::error&) {
        return {};  // no kernel for this data type here (bfloat16 below AVX-512)
    }
    // The operands in fresh mappings of their own, so that untouched ones are untouched.
    Mapping srcBytes(a.get_size()), weightBytes(pd.weights_desc().get_size());
    if (!srcBytes.data || !weightBytes.data) return {};
    dnnl::memory src(a, engine, srcBytes.data), weights(pd.weights_desc(), engine, weightBytes.data), dst(c, engine);
    // The weight's layout is oneDNN's own; values of one size fill it whatever the
    // order. Random values come from a pattern of 1 MiB laid end to end (as varied
    // to the multipliers as wholly random ones, and quick to write).
    auto fill = [&](dnnl::memory& memory, std::size_t bytes) {
        auto* p = static_cast<unsigned char*>(memory.get_data_handle());
        if (operands == Operands::ones) {
            for (std::size_t i = 0; i < bytes; ++i) p[i] = bfloat16 ? ((i % 2) ? 0x3f : 0x80) : "\0\0\x80\x3f"[i % 4];
            return;
        }
        const auto& pattern = randomPattern(bfloat16);
        for (std::size_t i = 0; i < bytes; i += pattern.size())
            std::memcpy(p + i, pattern.data(), std::min(pattern.size(), bytes - i));
    };
    if (operands != Operands::untouched) {
        fill(src, a.get_size());
        fill(weights, pd.weights_desc().get_size());
    }
    dnnl::matmul product(pd);
    const std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}};
    double seconds = timeRuns(
                         [&] {
                             product.execute(stream, args);
                             stream.wait();
                         },
                         runs, 1)
                         .min;
    return {2.0 * m * n * k / seconds / 1e9, pd.impl_info_str()};
}

}  // namespace bench
