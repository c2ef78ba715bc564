#pragma once
// oneDNN inside kit/nn: the one CPU engine, a stream per calling thread, running a
// primitive on the compute thread count, and what the library picks on this CPU.
// Used inside kit/nn only (kit_nn links oneDNN privately).
//
// oneDNN's threads are OpenMP's. A primitive runs on blasThreadCount() of them,
// set on the calling thread just before it runs and before it is made (some
// kernels fix their team when made), so oneDNN, OpenBLAS and kit/nn's pool follow
// the one count setComputeThreads chooses; products and kit/nn's
// kernels run one after another on MLX's CPU stream, never side by side. Called
// from inside a pool job (a thread that already shares the cores), a primitive
// runs on that thread alone.

#include <string>
#include <unordered_map>

#include <dnnl.hpp>

namespace kit::nn::onednn {

/// Sets the calling thread's OpenMP team to the compute thread count of the
/// moment (one inside a pool job) and answers it. Call it before making a
/// primitive; `execute` calls it before running one.
int useComputeThreads();

/// The CPU engine every primitive and memory of kit/nn is made on.
const dnnl::engine& engine();

/// The attributes every primitive of kit/nn is made with: the primitive's
/// scratchpad comes from its caller (execute brings one from kit/nn's scratch).
/// oneDNN's own scratchpad belongs to the thread that made the primitive, yet is
/// looked up through the thread that runs it: a primitive made while a graph is
/// built and run on MLX's stream thread would find that thread's buffer, of
/// another size, or none.
const dnnl::primitive_attr& attributes();

/// A reorder from `from` to `to`, made with those attributes.
dnnl::reorder reorder(const dnnl::memory::desc& from, const dnnl::memory::desc& to);

/// Runs `primitive` on the calling thread's stream with `args` and waits for it.
/// The scratchpad the primitive asks for comes with it unless `args` holds one.
/// A primitive made without attributes() is a std::logic_error.
void execute(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args);

/// The implementation oneDNN picks on this CPU for a bfloat16 product with
/// float32 accumulation (e.g. "brg:avx512_core_amx_bf16"); empty when it has none.
const std::string& bfloat16Implementation();

/// Whether that implementation runs on the CPU's own bfloat16 instructions (AMX
/// or AVX512-BF16), not an emulated or reference kernel.
bool bfloat16Native();

/// Whether an implementation oneDNN names is one of those native bfloat16 kernels.
bool nativeBfloat16Implementation(const std::string& name);

/// The instruction set oneDNN uses here (e.g. "avx512_core_amx").
std::string cpuIsa();

}  // namespace kit::nn::onednn
