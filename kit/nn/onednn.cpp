#include "kit/nn/onednn.h"

#include <omp.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kit/nn/compute.h"
#include "kit/nn/scratch.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn::onednn {

const dnnl::engine& engine() {
    static const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
    return cpu;
}

namespace {

// A stream for each thread that runs primitives: the calling threads keep their
// own; a pool thread uses its job slot's, kept for the whole process, since
// OpenMP's threads may end at any time.
dnnl::stream& callerStream() {
    thread_local dnnl::stream stream(engine());
    return stream;
}

dnnl::stream& poolStream(int slot) {
    static std::mutex mutex;
    static auto* streams = new std::vector<std::unique_ptr<dnnl::stream>>;
    std::lock_guard lock(mutex);
    if (std::size_t(slot) >= streams->size()) streams->resize(std::size_t(slot) + 1);
    auto& stream = (*streams)[std::size_t(slot)];
    if (!stream) stream = std::make_unique<dnnl::stream>(engine());
    return *stream;
}

}  // namespace

int useComputeThreads() {
    const int threads = insidePoolJob() ? 1 : blasThreadCount();
    if (omp_get_max_threads() != threads) omp_set_num_threads(threads);
    return threads;
}

const dnnl::primitive_attr& attributes() {
    static const dnnl::primitive_attr attributes = [] {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        return attr;
    }();
    return attributes;
}

dnnl::reorder reorder(const dnnl::memory::desc& from, const dnnl::memory::desc& to) {
    useComputeThreads();
    return dnnl::reorder(dnnl::reorder::primitive_desc(engine(), from, engine(), to, attributes()));
}

void execute(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args) {
    const_dnnl_primitive_desc_t pd = primitive.get_primitive_desc();
    const_dnnl_primitive_attr_t attr = nullptr;
    dnnl_scratchpad_mode_t mode = dnnl_scratchpad_mode_library;
    dnnl::error::wrap_c_api(dnnl_primitive_desc_get_attr(pd, &attr), "could not read a primitive's attributes");
    dnnl::error::wrap_c_api(dnnl_primitive_attr_get_scratchpad_mode(attr, &mode),
                            "could not read a primitive's scratchpad mode");
    if (mode != dnnl_scratchpad_mode_user)
        throw std::logic_error("kit::nn::onednn::execute: a primitive made without onednn::attributes()");
    // OpenMP's thread count is the calling thread's own setting: set it where the
    // primitive runs (MLX's stream thread, usually), to the count of the moment.
    useComputeThreads();
    dnnl::stream& stream = insidePoolJob() ? poolStream(poolSlot()) : callerStream();
    // Attention's tiles bring their own, one per thread; otherwise ask the primitive.
    const dnnl::memory::desc scratchpad = args.count(DNNL_ARG_SCRATCHPAD)
                                              ? dnnl::memory::desc()
                                              : dnnl::memory::desc(*dnnl_primitive_desc_query_md(
                                                    pd, dnnl_query_scratchpad_md, 0));
    if (scratchpad.get_size() == 0) {
        primitive.execute(stream, args);
    } else {
        Scratch memory;
        auto withScratchpad = args;
        withScratchpad.emplace(DNNL_ARG_SCRATCHPAD,
                               dnnl::memory(scratchpad, engine(), memory.reserve(scratchpad.get_size())));
        primitive.execute(stream, withScratchpad);
    }
    stream.wait();
}

const std::string& bfloat16Implementation() {
    static const std::string implementation = [] {
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        const dnnl::memory::dim m = 256, k = 1024, n = 1024;
        try {
            dnnl::memory::desc a({m, k}, dt::bf16, tag::ab), b({k, n}, dt::bf16, tag::any), c({m, n}, dt::f32, tag::ab);
            dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), attributes(), engine());
            return std::string(pd.impl_info_str());
        } catch (const dnnl::error&) {
            return std::string();
        }
    }();
    return implementation;
}

bool nativeBfloat16Implementation(const std::string& name) {
    // oneDNN names a kernel after the instruction set it is written for; without
    // bfloat16 instructions it falls back to "gemm:jit" (bfloat16 emulated on
    // AVX-512) or a "ref" kernel.
    return name.find("ref") == std::string::npos &&
           (name.find("amx") != std::string::npos || name.find("avx512_core_bf16") != std::string::npos);
}

bool bfloat16Native() { return nativeBfloat16Implementation(bfloat16Implementation()); }

std::string cpuIsa() {
    using isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
        case isa::sse41: return "sse41";
        case isa::avx: return "avx";
        case isa::avx2: return "avx2";
        case isa::avx2_vnni: return "avx2_vnni";
        case isa::avx512_core: return "avx512_core";
        case isa::avx512_core_vnni: return "avx512_core_vnni";
        case isa::avx512_core_bf16: return "avx512_core_bf16";
        case isa::avx512_core_amx: return "avx512_core_amx";
        default: return "other";
    }
}

}  // namespace kit::nn::onednn
