#pragma once
// The one cancellation mechanism of the system: requests carry a
// `std::stop_token`; code that checks for cancellation throws `CancellationError`.
// Cancelling a store effect requests a stop on its token.

#include <stop_token>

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

}  // namespace kit
