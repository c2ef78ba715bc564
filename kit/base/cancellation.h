#pragma once
// The one cancellation mechanism of the system: requests carry a
// `std::stop_token`; code that checks for cancellation throws `CancellationError`.
// Cancelling a store effect requests a stop on its token.

#include <stop_token>
#include <utility>

#include "kit/base/error.h"

namespace kit {

class CancellationError : public Error {
public:
    CancellationError() : Error({}, "cancelled") {}
};

/// Throws `CancellationError` when a stop was requested on `token`.
inline void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

namespace detail {
inline std::stop_token& currentStopTokenSlot() {
    thread_local std::stop_token token;
    return token;
}
}  // namespace detail

/// The token of the job running on this thread (a store effect), or an empty one
/// (never stopped) outside any. Lets code deep below a job, which is not handed the
/// token, give up a wait that could otherwise outlast the job's owner.
inline std::stop_token currentStopToken() { return detail::currentStopTokenSlot(); }

/// Makes `token` this thread's current token while it lives.
class CurrentStopTokenScope {
public:
    explicit CurrentStopTokenScope(std::stop_token token)
        : previous_(std::exchange(detail::currentStopTokenSlot(), std::move(token))) {}
    ~CurrentStopTokenScope() { detail::currentStopTokenSlot() = std::move(previous_); }
    CurrentStopTokenScope(const CurrentStopTokenScope&) = delete;
    CurrentStopTokenScope& operator=(const CurrentStopTokenScope&) = delete;

private:
    std::stop_token previous_;
};

}  // namespace kit
