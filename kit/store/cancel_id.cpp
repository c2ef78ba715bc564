/*
 * Draws fresh ids from an atomic counter, typed as CancelID itself so no enum's id equals one.
 */
#include "kit/store/cancel_id.h"

#include <atomic>

namespace kit::store {

CancelID CancelID::unique() {
    static std::atomic<std::int64_t> next{1};
    return CancelID(typeid(CancelID), next++);
}

}  // namespace kit::store
