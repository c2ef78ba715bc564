#pragma once
// oneDNN plans (primitives with their memory descriptions) kept for reuse, at
// most a fixed number per cache: each new prompt length or image size brings
// plans of its own, and the least recently used ones go first. A plan is made
// on the compute thread count of the moment and kept under it: some kernels fix
// their OpenMP team when made, so a plan made on another count is another plan.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <utility>

#include "kit/nn/onednn.h"

namespace kit::nn {

template <class Key, class Value>
class PlanCache {
public:
    explicit PlanCache(std::size_t capacity) : capacity_(capacity) {}

    /// The value kept for `key` on the compute thread count of the moment, made by
    /// `make` on that count when there is none (under the cache's lock).
    Value get(const Key& key, const std::function<Value()>& make) {
        const Threaded threaded{onednn::useComputeThreads(), key};
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(threaded); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        order_.emplace_front(threaded, make());
        index_.emplace(threaded, order_.begin());
        if (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return order_.front().second;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

private:
    using Threaded = std::pair<int, Key>;
    using Entry = std::pair<Threaded, Value>;
    std::size_t capacity_;
    std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::map<Threaded, typename std::list<Entry>::iterator> index_;
};

}  // namespace kit::nn
