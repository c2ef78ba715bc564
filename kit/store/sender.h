#pragma once
// `Sender<Action>`: what a running job holds to send actions back to its store.

#include <functional>
#include <stop_token>
#include <utility>

#include "kit/base/cancellation.h"

namespace kit::store {

template <class Action>
class Sender {
public:
    using Deliver = std::function<void(Action)>;

    /// `deliver` hands an action to the store's main thread; `detached` says whether
    /// the action must arrive even when the job has been cancelled.
    Sender(std::stop_token token, std::function<void(Action, bool detached)> deliver)
        : token_(std::move(token)),
          deliver_(std::move(deliver)) {}

    /// Sends an action back; it is dropped when the job is cancelled before it is handled.
    void send(Action action) const {
        if (!token_.stop_requested()) deliver_(std::move(action), false);
    }
    void operator()(Action action) const { send(std::move(action)); }

    /// Sends a report that arrives even when the job has been cancelled.
    void sendDetached(Action action) const { deliver_(std::move(action), true); }

    /// Stopped when the job is cancelled (or its store goes away).
    const std::stop_token& stopToken() const { return token_; }
    bool isCancelled() const { return token_.stop_requested(); }
    /// Throws `kit::CancellationError` once the job is cancelled.
    void checkCancellation() const { kit::checkCancellation(token_); }

    /// The same sender for a child feature's job, wrapping its actions with `embed`.
    template <class ChildAction, class Embed>
    Sender<ChildAction> scoped(Embed embed) const {
        auto deliver = deliver_;
        return Sender<ChildAction>(token_, [deliver, embed](ChildAction action, bool detached) {
            deliver(embed(std::move(action)), detached);
        });
    }

private:
    std::stop_token token_;
    std::function<void(Action, bool)> deliver_;
};

}  // namespace kit::store
