#include "kit/nn/packed_store.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "kit/base/system_memory.h"
#include "kit/nn/module.h"
#include "kit/nn/packed_weights.h"

namespace kit::nn {

namespace {

std::atomic<std::size_t> packedBytes{0};

// Packed bytes (64-byte aligned, as oneDNN's kernels read best), counted in the
// store's total while they exist.
struct Block {
    void* data;
    std::size_t bytes;

    explicit Block(std::size_t size) : data(std::aligned_alloc(64, (size + 63) / 64 * 64)), bytes(size) {
        if (!data) throw std::bad_alloc();
    }
    ~Block() {
        std::free(data);
        packedBytes -= bytes;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Takes `bytes` from the budget; false when it has no room for them.
bool reserve(std::size_t bytes) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const auto packed = packedBytes.load();
    const double room = kPackedWeightsShare * double(kit::availableMemory() + packed);
    if (double(packed + bytes) > room) return false;
    packedBytes += bytes;
    return true;
}

// The packed forms of one weight's data; owned by the holder that wraps that data.
struct Attachment {
    const void* key = nullptr;  // the holder, while it exists
    std::mutex mutex;
    std::vector<std::shared_ptr<PackedForm>> forms;
};

// Attachments by the data holder they belong to. A holder removes its entry as
// it goes, before its address can be reused.
class Store {
public:
    std::shared_ptr<Attachment> find(const mx::array& w) {
        std::lock_guard lock(mutex_);
        auto found = attachments_.find(w.data_shared_ptr().get());
        return found == attachments_.end() ? nullptr : found->second;
    }

    std::shared_ptr<Attachment> attach(const mx::array& w) {
        std::lock_guard lock(mutex_);
        if (auto found = attachments_.find(w.data_shared_ptr().get()); found != attachments_.end())
            return found->second;
        // The same bytes in a holder that also owns the attachment: the original
        // data lives as long as the holder, and the packed forms die with it.
        auto attachment = std::make_shared<Attachment>();
        auto original = w.data_shared_ptr();
        mx::allocator::Data holder(original->buffer(), [original, attachment](mx::allocator::Buffer) {
            instance().forget(attachment->key);
        });
        auto& target = const_cast<mx::array&>(w);  // its data is shared by every copy of the array
        target.set_data(std::move(holder), w.data_size(), w.strides(), w.flags(), w.offset());
        attachment->key = w.data_shared_ptr().get();
        return attachments_.emplace(attachment->key, attachment).first->second;
    }

    // Never destroyed: a weight that outlives static destruction still finds it.
    static Store& instance() {
        static auto* store = new Store;
        return *store;
    }

private:
    void forget(const void* key) {
        std::lock_guard lock(mutex_);
        attachments_.erase(key);
    }

    std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<Attachment>> attachments_;
};

}  // namespace

PackedForm::PackedForm(const mx::array& w, dnnl::memory::desc layout)
    : shape_(w.shape()),
      strides_(w.strides()),
      offset_(w.offset()),
      dtype_(w.dtype()),
      layout_(std::move(layout)) {}

bool PackedForm::matches(const mx::array& w, const dnnl::memory::desc& layout) const {
    return layout_ == layout && w.shape() == shape_ && w.strides() == strides_ && w.offset() == offset_ &&
           w.dtype() == dtype_;
}

std::shared_ptr<const void> PackedForm::acquire(const Pack& pack) {
    std::lock_guard lock(mutex_);
    if (bytes_) return bytes_;
    const auto size = layout_.get_size();
    if (!reserve(size)) return nullptr;
    std::shared_ptr<Block> block;
    try {
        block = std::make_shared<Block>(size);
    } catch (...) {
        packedBytes -= size;
        throw;
    }
    pack(block->data);
    bytes_ = std::shared_ptr<const void>(block, block->data);
    return bytes_;
}

void PackedForm::release() {
    std::shared_ptr<const void> bytes;
    std::lock_guard lock(mutex_);
    std::swap(bytes, bytes_);
}

std::shared_ptr<PackedForm> packedForm(const mx::array& w, const dnnl::memory::desc& layout) {
    if (!w.is_available() || !w.data_shared_ptr()) return nullptr;
    auto attachment = Store::instance().attach(w);
    std::lock_guard lock(attachment->mutex);
    for (const auto& form : attachment->forms)
        if (form->matches(w, layout)) return form;
    return attachment->forms.emplace_back(std::make_shared<PackedForm>(w, layout));
}

std::size_t packedWeightBytes() { return packedBytes.load(); }

void releasePackedWeights(const Module& network) {
    for (const auto& [name, parameter] : network.parameters()) {
        if (!parameter.data_shared_ptr()) continue;
        auto attachment = Store::instance().find(parameter);
        if (!attachment) continue;
        std::lock_guard lock(attachment->mutex);
        for (const auto& form : attachment->forms) form->release();
    }
}

}  // namespace kit::nn
