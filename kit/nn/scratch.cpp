/*
 * Lends aligned working memory to calls and keeps returned buffers in a process-wide pool for
 * reuse. A Scratch takes an idle buffer that fits or allocates one, and its destructor gives it
 * back. Separately, HeldBuffers objects are counted, and the first one asks glibc for higher
 * malloc thresholds, which the last one puts back.
 */
#include "kit/nn/scratch.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace kit::nn {

namespace {
std::atomic<std::size_t> totalBytes{0};
// Idle buffers kept for later calls; past it the smallest goes.
constexpr std::size_t kMaxIdle = 8;
}  // namespace

struct Scratch::Buffer {
    void* data;
    std::size_t bytes;

    // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128; `bytes` keeps the
    // 100 asked for.
    explicit Buffer(std::size_t size) : data(std::aligned_alloc(64, (size + 63) / 64 * 64)), bytes(size) {
        if (!data) throw std::bad_alloc();
        // Counted only once the allocation has succeeded, because a constructor that throws runs
        // no destructor to subtract it.
        totalBytes += bytes;
    }
    ~Buffer() {
        std::free(data);
        totalBytes -= bytes;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

namespace {

class Pool {
public:
    // The smallest idle buffer of at least `bytes`, or nothing.
    std::unique_ptr<Scratch::Buffer> take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if ((*it)->bytes >= bytes && (best == idle_.end() || (*it)->bytes < (*best)->bytes)) best = it;
        if (best == idle_.end()) return nullptr;
        auto buffer = std::move(*best);
        idle_.erase(best);
        return buffer;
    }

    void giveBack(std::unique_ptr<Scratch::Buffer> buffer) {
        // Declared before the lock, so it is destroyed after the unlock and the free happens
        // outside the mutex.
        std::unique_ptr<Scratch::Buffer> dropped;
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(buffer));
        // A ninth buffer pushes out the smallest, which may be the one just returned.
        if (idle_.size() > kMaxIdle) {
            auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                             [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
            dropped = std::move(*smallest);
            idle_.erase(smallest);
        }
    }

    void clear() {
        std::vector<std::unique_ptr<Scratch::Buffer>> dropped;
        // Buffers on loan are not in idle_, so they survive this and come back later.
        std::lock_guard lock(mutex_);
        std::swap(dropped, idle_);
    }

    // Never destroyed: a call that ends during static destruction still finds it.
    static Pool& instance() {
        static auto* pool = new Pool;
        return *pool;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch::Buffer>> idle_;
};

}  // namespace

Scratch::Scratch() = default;

Scratch::~Scratch() {
    if (buffer_) Pool::instance().giveBack(std::move(buffer_));
}

void* Scratch::reserve(std::size_t bytes) {
    if (buffer_ && buffer_->bytes >= bytes) return buffer_->data;
    // Growing copies nothing. The old buffer may go to another call at once, so pointers from an
    // earlier reserve must not be used after this.
    if (buffer_) Pool::instance().giveBack(std::move(buffer_));
    buffer_ = Pool::instance().take(bytes);
    // At least one byte, since aligned_alloc may answer null for size zero and that would read as
    // a failed allocation.
    if (!buffer_) buffer_ = std::make_unique<Buffer>(std::max<std::size_t>(bytes, 1));
    return buffer_->data;
}

void releaseScratch() { Pool::instance().clear(); }

std::size_t scratchBytes() { return totalBytes.load(); }

namespace {

std::mutex heldMutex;
int holders = 0;

// glibc's own defaults once its dynamic thresholds have settled (mappings from
// 32 MiB, the heap's top trimmed past twice that); setting either by mallopt turns
// the dynamic adjustment off for good.
constexpr int kMappedFrom = 32 << 20, kTrimmedPast = 64 << 20;
// mallopt takes an int, and 1 << 30 is the largest power of two that fits.
constexpr int kHeldMappedFrom = 512 << 20, kHeldTrimmedPast = 1 << 30;

bool thresholdsChosenByUser() {
    return std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_");
}

}  // namespace

HeldBuffers::HeldBuffers() {
    std::lock_guard lock(heldMutex);
    // The count comes first in the condition, so it moves even when the user chose the thresholds
    // and stays paired with the destructor's.
    if (holders++ > 0 || thresholdsChosenByUser()) return;
    ::mallopt(M_MMAP_THRESHOLD, kHeldMappedFrom);
    ::mallopt(M_TRIM_THRESHOLD, kHeldTrimmedPast);
}

HeldBuffers::~HeldBuffers() {
    std::lock_guard lock(heldMutex);
    // With two holders alive, the first to go leaves one and changes nothing; the last restores
    // the thresholds and returns free heap memory to the system.
    if (--holders > 0 || thresholdsChosenByUser()) return;
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    ::mallopt(M_TRIM_THRESHOLD, kTrimmedPast);
    ::malloc_trim(0);
}

}  // namespace kit::nn
