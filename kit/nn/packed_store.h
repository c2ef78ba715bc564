#pragma once
// The store behind kit/nn/packed_weights.h, for the kernels inside kit/nn.
//
// The store attaches itself to a stored weight's data the first time a kernel
// plans with it: the array's data is wrapped (the same bytes, the same buffer) in
// a holder that owns the weight's packed forms, so they go when the last array
// sharing that data goes. The wrapping happens while a graph is built, never while
// one that reads the weight is being evaluated.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <mlx/mlx.h>

#include "kit/nn/onednn.h"

namespace kit::nn {

namespace mx = mlx::core;

/// One stored weight in one layout.
class PackedForm {
public:
    /// Writes the weight into `layout.get_size()` bytes at the pointer given.
    using Pack = std::function<void(void*)>;

    PackedForm(const mx::array& w, dnnl::memory::desc layout);
    PackedForm(const PackedForm&) = delete;
    PackedForm& operator=(const PackedForm&) = delete;

    const dnnl::memory::desc& layout() const { return layout_; }
    /// Whether this is the form of `w` (its shape, strides, offset and dtype) in `layout`.
    bool matches(const mx::array& w, const dnnl::memory::desc& layout) const;

    /// The packed bytes, made by `pack` on the first read (or the first after a
    /// release); nothing when the budget has no room for them now. The bytes stay
    /// valid while the returned pointer is held, even if the form is released.
    std::shared_ptr<const void> acquire(const Pack& pack);
    /// Frees the packed bytes (once every reader in progress is done with them).
    void release();

private:
    mx::Shape shape_;
    mx::Strides strides_;
    std::int64_t offset_;
    mx::Dtype dtype_;
    dnnl::memory::desc layout_;
    std::mutex mutex_;
    std::shared_ptr<const void> bytes_;
};

/// The packed form of the stored weight `w` in `layout`, attached to w's data;
/// nothing when `w` holds no data yet (unevaluated) or takes no packing.
std::shared_ptr<PackedForm> packedForm(const mx::array& w, const dnnl::memory::desc& layout);

}  // namespace kit::nn
