#pragma once
// Working memory of kit/nn's kernels (converted inputs, weights expanded for one
// product, results on their way to another dtype), from one pool: a call takes a
// buffer that fits, reusing one an earlier call gave back, and gives it back when
// it ends. Idle buffers are kept for the next call until releaseScratch().

#include <cstddef>
#include <memory>

namespace kit::nn {

/// One call's scratch buffer, 64-byte aligned; given back to the pool when it goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    /// The buffer, at least `bytes` long (what it held before is not kept).
    void* reserve(std::size_t bytes);

    struct Buffer;

private:
    std::unique_ptr<Buffer> buffer_;
};

/// Frees every scratch buffer no call holds: after a request, so memory taken for
/// its largest layer or image goes back to the system.
void releaseScratch();

/// Bytes the scratch buffers take now, held or idle.
std::size_t scratchBytes();

/// While one lives, freed buffers of up to half a GiB (a step's activations, the
/// products' results) stay in the C library's heaps for the next allocation of
/// their size, instead of going back to the system and coming back as fresh
/// mappings that fault in every 4 KiB page again. For a loop that makes the same
/// activations over and over, as the denoising steps do. When the last one goes,
/// the heaps' free memory goes back to the system. Nothing changes when the user
/// set the C library's thresholds (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_).
class HeldBuffers {
public:
    HeldBuffers();
    ~HeldBuffers();
    HeldBuffers(const HeldBuffers&) = delete;
    HeldBuffers& operator=(const HeldBuffers&) = delete;
};

}  // namespace kit::nn
