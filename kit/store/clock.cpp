/*
 * Lets effects wait in real time or in time moved by hand; both sleeps block on a condition
 * variable that a stop request also wakes.
 */
#include "kit/store/clock.h"

#include "kit/base/cancellation.h"

namespace kit::store {

ContinuousClock::ContinuousClock() : start_(std::chrono::steady_clock::now()) {}

Clock::Duration ContinuousClock::now() const { return std::chrono::steady_clock::now() - start_; }

void ContinuousClock::sleep(Duration duration, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    const auto end = std::chrono::steady_clock::now() + duration;
    // The predicate is always false, so only the deadline or a stop request ends the wait, never a
    // spurious wakeup.
    wakeUp.wait_until(lock, token, end, [] { return false; });
    checkCancellation(token);
}

Clock::Duration ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleep(Duration duration, std::stop_token token) {
    std::unique_lock lock(mutex_);
    const Duration end = now_ + duration;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, token, [&] { return now_ >= end; });
    --sleepers_;
    // Time decides, not the token: a sleep whose end was reached returns normally even if a stop
    // came too.
    if (now_ < end) throw CancellationError();
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

int ManualClock::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

}  // namespace kit::store
