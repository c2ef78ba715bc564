#include "bench/onednn_ceiling.h"

#include <omp.h>

#include <unordered_map>

#include <dnnl.hpp>

#include "bench/measure.h"
#include "kit/nn/compute.h"

namespace bench {

Ceiling onednnGemm(int m, int n, int k, bool bfloat16, int runs) {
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
    dnnl::memory src(a, engine), weights(pd.weights_desc(), engine), dst(c, engine);
    // Operands of ones: the values do not change the time.
    auto fill = [](dnnl::memory& memory, std::size_t bytes) {
        auto* p = static_cast<unsigned char*>(memory.get_data_handle());
        for (std::size_t i = 0; i < bytes; ++i) p[i] = (i % 2) ? 0x3f : 0x80;
    };
    fill(src, a.get_size());
    fill(weights, pd.weights_desc().get_size());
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
