#pragma once
// One instance of a service for the whole process, made on first use. Concurrent
// first calls make it once; the others wait for it. A maker that fails (returns
// null) leaves the holder empty for good: no second attempt is made.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane {

template <class Service>
class SharedService {
public:
    using Maker = std::function<std::shared_ptr<Service>()>;

    explicit SharedService(Maker make) : make_(std::move(make)) {}
    SharedService(const SharedService&) = delete;
    SharedService& operator=(const SharedService&) = delete;

    /// The instance, made by the first call; null when making it failed.
    std::shared_ptr<Service> get() {
        std::call_once(once_, [this] { instance_ = make_(); });
        return instance_;
    }

private:
    Maker make_;
    std::once_flag once_;
    std::shared_ptr<Service> instance_;
};

}  // namespace quorvane
