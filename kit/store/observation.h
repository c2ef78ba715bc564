#pragma once
// `Observation`: keeps a view's interest in a store's state alive.

#include <functional>
#include <utility>

namespace kit::store {

/// Stops the observation when destroyed (or on `stop()`); a view keeps one per
/// observed part for as long as it lives.
class Observation {
public:
    Observation() = default;
    explicit Observation(std::function<void()> stop) : stop_(std::move(stop)) {}
    Observation(Observation&& other) noexcept : stop_(std::exchange(other.stop_, {})) {}
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::exchange(other.stop_, {});
        }
        return *this;
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { stop(); }

    void stop() {
        if (stop_) std::exchange(stop_, {})();
    }

private:
    std::function<void()> stop_;
};

}  // namespace kit::store
