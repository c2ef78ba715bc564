#pragma once
// `Effect<Action>`: what a reducer asks the store to do after it changed the state.

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "kit/base/result.h"
#include "kit/store/cancel_id.h"
#include "kit/store/sender.h"

namespace kit::store {

/// An effect is a list of operations, run in order by the store right after the
/// reducer returns: send an action at once, start a job, cancel jobs by id.
template <class Action>
class Effect {
public:
    /// A job runs on a worker thread; it sends actions back through the sender.
    using Job = std::function<void(const Sender<Action>&)>;
    /// Turns an exception that escaped a job into the action to send.
    using FailureAction = std::function<Action(const kit::Failure&)>;

    struct Operation {
        enum class Kind { send, run, cancel };
        Kind kind;
        std::optional<Action> action;     // send: the action
        Job job;                          // run: the job
        FailureAction onFailure;          // run: optional
        std::vector<CancelID> cancelIds;  // run: the ids it carries; cancel: the id to cancel
    };

    /// No effect.
    Effect() = default;
    static Effect none() { return {}; }

    /// Sends `action` to the store right after the current action, before `send` returns.
    static Effect send(Action action) {
        return Effect({Operation{Operation::Kind::send, std::move(action), {}, {}, {}}});
    }

    /// Runs `job` off the main thread. When an exception escapes it, the store logs it
    /// and, if `onFailure` is given, sends the action it makes.
    static Effect run(Job job, FailureAction onFailure = {}) {
        return Effect({Operation{Operation::Kind::run, std::nullopt, std::move(job), std::move(onFailure), {}}});
    }

    /// Cancels every running job that carries `id`: its stop token is stopped and the
    /// actions it sends from now on are dropped (detached reports excepted).
    static Effect cancel(CancelID id) {
        return Effect({Operation{Operation::Kind::cancel, std::nullopt, {}, {}, {id}}});
    }

    /// All the given effects, in order.
    static Effect merge(std::initializer_list<Effect> effects) {
        Effect all;
        for (const Effect& e : effects) all.append(e);
        return all;
    }

    /// Appends `other`'s operations after this effect's.
    void append(const Effect& other) {
        operations_.insert(operations_.end(), other.operations_.begin(), other.operations_.end());
    }

    /// Marks every job of this effect with `id`. With `cancelInFlight`, running jobs
    /// with that id are cancelled first, so the new one replaces them.
    Effect cancellable(CancelID id, bool cancelInFlight = false) const {
        Effect marked = cancelInFlight ? cancel(id) : Effect();
        for (Operation op : operations_) {
            if (op.kind == Operation::Kind::run) op.cancelIds.push_back(id);
            marked.operations_.push_back(std::move(op));
        }
        return marked;
    }

    /// The same effect for a parent feature: every action it sends is wrapped by
    /// `embed` (a function from this Action to ParentAction).
    template <class ParentAction, class Embed>
    Effect<ParentAction> map(Embed embed) const {
        using ParentOperation = typename Effect<ParentAction>::Operation;
        std::vector<ParentOperation> mapped;
        for (const Operation& op : operations_) {
            ParentOperation parent{
                static_cast<typename ParentOperation::Kind>(op.kind), std::nullopt, {}, {}, op.cancelIds};
            if (op.action) parent.action = embed(*op.action);
            if (op.job) {
                parent.job = [job = op.job, embed](const Sender<ParentAction>& sender) {
                    job(sender.template scoped<Action>(embed));
                };
            }
            if (op.onFailure) {
                parent.onFailure = [onFailure = op.onFailure, embed](const kit::Failure& failure) {
                    return embed(onFailure(failure));
                };
            }
            mapped.push_back(std::move(parent));
        }
        return Effect<ParentAction>(std::move(mapped));
    }

    bool isNone() const { return operations_.empty(); }
    const std::vector<Operation>& operations() const { return operations_; }

    explicit Effect(std::vector<Operation> operations) : operations_(std::move(operations)) {}

private:
    std::vector<Operation> operations_;
};

}  // namespace kit::store
