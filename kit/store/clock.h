#pragma once
// Clocks for effects that wait (a search's debounce): the continuous clock in the
// application, a manual one in tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kit::store {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    /// Time elapsed since the clock was made.
    virtual Duration now() const = 0;
    /// Waits `duration`; throws `kit::CancellationError` when `token` is stopped first.
    virtual void sleep(Duration duration, std::stop_token token) = 0;
};

/// Real time, on the monotonic system clock.
class ContinuousClock : public Clock {
public:
    ContinuousClock();
    Duration now() const override;
    void sleep(Duration duration, std::stop_token token) override;

private:
    std::chrono::steady_clock::time_point start_;
};

/// Time that moves only when a test calls `advance`.
class ManualClock : public Clock {
public:
    Duration now() const override;
    void sleep(Duration duration, std::stop_token token) override;

    /// Moves time forward and wakes every sleep whose end has come.
    void advance(Duration duration);
    /// How many threads are waiting in `sleep` now.
    int sleeperCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    Duration now_{0};
    int sleepers_ = 0;
};

}  // namespace kit::store
