#pragma once
// The store: the one place where a feature's state lives and changes.
//
// How an action flows. A view (or a menu command) calls `send(action)` on the main
// thread. The store runs the reducer, a function (State&, const Action&) -> Effect,
// which changes the state synchronously and returns effects. The store then runs
// the effect's operations in order: an action to send at once is queued and reduced
// right after the current one, so every such action is handled before `send`
// returns; a job is started; a cancellation is applied. When the queue is empty,
// observers (views) are told, and each re-renders only the parts it watches that
// changed. A parent feature runs its children's reducers on their parts of its
// state before its own rules; the children's effects come back wrapped in the
// parent's action (`Effect::map`, `presentChild`).
//
// Where effects run. A job runs on the store's worker pool, which grows so that a job
// blocking for minutes (a generation) never delays another. Every action a job
// sends hops back to the main thread through the store's `Executor` (the application
// posts to the Qt event loop, tests use a `MainQueue`), in the order sent, and is
// reduced there like any other action. An exception escaping a job is logged at error
// level and, when the job has a failure action, sent as that action.
//
// How cancellation works. A job may carry cancel ids (`Effect::cancellable`).
// Cancelling an id requests a stop on the `std::stop_token` of each running job that
// carries it, so a job that checks its token (`kit::checkCancellation`, the clock's
// `sleep`) stops at its next check, and marks the job cancelled on the main thread:
// from then on its actions are dropped when they arrive, except detached reports
// (`Sender::sendDetached`). With cancel-in-flight a new job cancels the running ones
// of its id first. A presented child's jobs carry that presentation's id, cancelled
// when the child is dismissed. Destroying the store cancels every job and waits for
// the workers to finish. A job's token is also the worker's current one
// (`kit::currentStopToken`), so a wait deep inside a job that needs the main thread
// (a dialog) gives up when cancelled rather than block a destructor that runs there.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kit/base/cancellation.h"
#include "kit/base/result.h"
#include "kit/log/logger.h"
#include "kit/store/effect.h"
#include "kit/store/main_queue.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"
#include "kit/store/worker_pool.h"

namespace kit::store {

/// The reducer of a feature object (one with `Effect<Action> reduce(State&, const Action&) const`),
/// holding a copy of it and so of its dependencies.
template <class Feature>
auto reducerOf(Feature feature) {
    return [feature = std::move(feature)](auto& state, const auto& action) { return feature.reduce(state, action); };
}

template <class State, class Action>
class Store {
public:
    using Reducer = std::function<Effect<Action>(State&, const Action&)>;

    /// `mainExecutor` brings the actions of jobs back to the thread that calls `send`.
    Store(State initial, Reducer reducer, Executor mainExecutor)
        : state_(std::move(initial)), reducer_(std::move(reducer)), executor_(std::move(mainExecutor)) {}

    ~Store() {
        cancelAll();
        pool_.reset();  // joins the workers; their late actions find the store gone
    }

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Reduces `action` and every action its effects send at once, then tells the
    /// observers. Main thread only.
    void send(const Action& action) {
        queue_.push_back(action);
        if (processing_) return;  // the loop below will get to it
        processing_ = true;
        try {
            while (!queue_.empty()) {
                Action next = std::move(queue_.front());
                queue_.pop_front();
                runEffect(reducer_(state_, next));
            }
        } catch (...) {
            queue_.clear();
            processing_ = false;
            throw;
        }
        processing_ = false;
        notifyObservers();
    }

    const State& state() const { return state_; }

    /// Calls `onChange` with the state now and after every `send`.
    Observation observeState(std::function<void(const State&)> onChange) {
        auto observer = std::make_shared<Observer>(Observer{std::move(onChange)});
        observers_.push_back(observer);
        observer->onChange(state_);
        return Observation([observer] { observer->active = false; });
    }

    /// Calls `onChange` with `select(state)` now and whenever that part changes.
    template <class Select, class OnChange>
    Observation observe(Select select, OnChange onChange) {
        return view().observe(std::move(select), std::move(onChange));
    }

    /// The handle views hold (see ViewStore::scope for a child feature's).
    ViewStore<State, Action> view() {
        return ViewStore<State, Action>(
            [this] { return &state_; }, [this](Action action) { send(action); },
            [this](std::function<void(const State&)> onChange) { return observeState(std::move(onChange)); });
    }

    /// Jobs started and neither finished nor cancelled.
    std::size_t runningEffectCount() const { return running_.size(); }
    /// Jobs submitted to the workers whose function has not returned yet (cancelled
    /// ones still unwinding included). Any thread.
    int activeJobCount() const { return activeJobs_.load(); }

    void cancelAll() {
        for (auto& [id, job] : running_) cancelJob(*job);
        running_.clear();
    }

    /// For the TestStore: actions sent by effects go to `handler` instead of being reduced.
    void interceptEffectActions(std::function<void(const Action&)> handler) { intercept_ = std::move(handler); }

private:
    using Operation = typename Effect<Action>::Operation;

    struct RunningJob {
        std::vector<CancelID> cancelIds;
        std::stop_source stop;
        bool cancelled = false;  // read and written on the main thread only
    };

    struct Observer {
        std::function<void(const State&)> onChange;
        bool active = true;
    };

    void runEffect(const Effect<Action>& effect) {
        for (const Operation& op : effect.operations()) {
            switch (op.kind) {
                case Operation::Kind::send: deliver(*op.action); break;
                case Operation::Kind::run: start(op); break;
                case Operation::Kind::cancel: cancel(op.cancelIds.front()); break;
            }
        }
    }

    void deliver(const Action& action) {
        if (intercept_) {
            intercept_(action);
        } else {
            send(action);
        }
    }

    void start(const Operation& op) {
        const std::uint64_t id = nextJobId_++;
        auto job = std::make_shared<RunningJob>();
        job->cancelIds = op.cancelIds;
        running_[id] = job;

        // Actions hop to the main thread; there a cancelled job's are dropped.
        std::weak_ptr<bool> alive = alive_;
        Executor executor = executor_;
        auto post = [this, alive, executor, job](Action action, bool detached) {
            executor([this, alive, job, action = std::move(action), detached] {
                if (alive.expired() || (job->cancelled && !detached)) return;
                deliver(action);
            });
        };
        Sender<Action> sender(job->stop.get_token(), post);

        ++activeJobs_;
        pool_->submit([this, id, alive, executor, sender, post, run = op.job, onFailure = op.onFailure] {
            try {
                const kit::CurrentStopTokenScope scope(sender.stopToken());
                run(sender);
            } catch (const kit::CancellationError&) {
                if (!sender.isCancelled()) reportFailure(std::current_exception(), onFailure, post);
            } catch (...) {
                reportFailure(std::current_exception(), onFailure, post);
            }
            executor([this, alive, id] {
                if (!alive.expired()) running_.erase(id);
            });
            --activeJobs_;
        });
    }

    template <class Post>
    void reportFailure(std::exception_ptr error, const typename Effect<Action>::FailureAction& onFailure,
                       const Post& post) {
        const kit::Failure failure = kit::Failure::from(error);
        log_.error(fmt::format("A job failed: {}", failure.description));
        if (onFailure) post(onFailure(failure), false);
    }

    void cancel(const CancelID& id) {
        for (auto it = running_.begin(); it != running_.end();) {
            const auto& ids = it->second->cancelIds;
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
                cancelJob(*it->second);
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void cancelJob(RunningJob& job) {
        job.cancelled = true;
        job.stop.request_stop();
    }

    void notifyObservers() {
        const auto snapshot = observers_;
        for (const auto& observer : snapshot) {
            if (observer->active) observer->onChange(state_);
        }
        std::erase_if(observers_, [](const auto& observer) { return !observer->active; });
    }

    State state_;
    Reducer reducer_;
    Executor executor_;
    std::deque<Action> queue_;
    bool processing_ = false;
    std::map<std::uint64_t, std::shared_ptr<RunningJob>> running_;
    std::uint64_t nextJobId_ = 1;
    std::function<void(const Action&)> intercept_;
    std::vector<std::shared_ptr<Observer>> observers_;
    std::atomic<int> activeJobs_{0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    kit::log::Logger log_{"kit.store"};
    std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>();
};

}  // namespace kit::store
