#pragma once
// `TestStore`: drives a reducer in a GoogleTest test, one action at a time.
//
//   TestStore store(Counter::State{}, reducerOf(feature), clock);
//   store.send(Counter::FetchTapped{}, [](auto& s) { s.isLoading = true; });
//   store.receive(Counter::FactLoaded{"42"}, [](auto& s) { s.isLoading = false; s.fact = "42"; });
//
// Each `send` and `receive` states the change the action must make to the state;
// any other change fails the test with the differing lines ("- expected", "+ actual";
// give State an operator<< that prints one field per line). A value the reducer makes
// itself and a test cannot build the same (a new image, compared by identity) is
// taken from the state reached, through a change that also sees that state; the test
// then checks the value on its own. Actions that effects send
// (at once or from jobs) are not reduced until the test receives them, in order.
// At the end (`finish`, or the destructor) an action left unreceived and a job still
// running fail the test. Jobs run on real worker threads; their actions come back
// through a hand-run main queue. Include this header in tests only.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include <gtest/gtest.h>

#include "kit/store/clock.h"
#include "kit/store/describe.h"
#include "kit/store/main_queue.h"
#include "kit/store/store.h"

namespace kit::store {

template <class State, class Action>
class TestStore {
public:
    using Change = std::function<void(State&)>;
    /// A change that may copy values from `reached`, the state after the action.
    using ChangeSeeing = std::function<void(State& expected, const State& reached)>;

    /// `clock`: the manual clock the feature's dependencies use, moved by `advance`.
    TestStore(State initial, typename Store<State, Action>::Reducer reducer,
              std::shared_ptr<ManualClock> clock = nullptr)
        : store_(std::move(initial), std::move(reducer), queue_.executor()), clock_(std::move(clock)) {
        store_.interceptEffectActions([this](const Action& action) { received_.push_back(action); });
    }

    ~TestStore() {
        if (!finished_) finish();
    }

    /// How long `receive`, `advance` and `finish` wait for jobs: generous, since a
    /// loaded machine (a CI run with every core busy) can keep a worker waiting for
    /// seconds; a passing test never waits this long.
    std::chrono::milliseconds timeout{10000};

    const State& state() const { return store_.state(); }

    /// Sends `action`; the state must change exactly as `change` says (no change when absent).
    void send(const Action& action, const Change& change = {},
              std::source_location where = std::source_location::current()) {
        if (!received_.empty()) {
            fail(where, "Must receive " + describeAll(received_) + "before sending " + describe(action));
        }
        reduce(action, seeingNothing(change), "sending " + describe(action), where);
    }

    void send(const Action& action, const ChangeSeeing& change,
              std::source_location where = std::source_location::current()) {
        if (!received_.empty()) {
            fail(where, "Must receive " + describeAll(received_) + "before sending " + describe(action));
        }
        reduce(action, change, "sending " + describe(action), where);
    }

    /// Waits for the next action an effect sent; it must equal `expected`, and
    /// reducing it must change the state as `change` says. Returns the action
    /// received, for a payload its equality ignores (`expected` when none came).
    Action receive(const Action& expected, const Change& change = {},
                   std::source_location where = std::source_location::current()) {
        return receive(expected, seeingNothing(change), where);
    }

    Action receive(const Action& expected, const ChangeSeeing& change,
                   std::source_location where = std::source_location::current()) {
        if (!queue_.runUntil([this] { return !received_.empty(); }, timeout)) {
            fail(where, "Expected to receive " + describe(expected) + ", but no action arrived in time");
            return expected;
        }
        Action action = received_.front();
        received_.pop_front();
        if (!(action == expected)) {
            fail(where, "Received an unexpected action\n  expected: " + describe(expected) +
                            "\n  received: " + describe(action));
        }
        reduce(action, change, "receiving " + describe(action), where);
        return action;
    }

    /// Lets the running jobs reach their clock waits, then moves the manual clock.
    void advance(Clock::Duration duration) {
        queue_.runUntil([this] { return clock_->sleeperCount() >= store_.activeJobCount(); }, timeout);
        clock_->advance(duration);
    }

    /// Waits for the running jobs; fails for actions left unreceived and jobs still running.
    void finish(std::source_location where = std::source_location::current()) {
        finished_ = true;
        queue_.runUntil([this] { return store_.runningEffectCount() == 0; }, timeout);
        if (!received_.empty()) fail(where, "Actions left unreceived:\n" + describeAll(received_));
        if (store_.runningEffectCount() > 0) {
            fail(where, std::to_string(store_.runningEffectCount()) + " effect(s) still running at the end");
        }
        store_.cancelAll();
    }

private:
    static ChangeSeeing seeingNothing(const Change& change) {
        if (!change) return {};
        return [change](State& expected, const State&) { change(expected); };
    }

    void reduce(const Action& action, const ChangeSeeing& change, const std::string& what,
                std::source_location where) {
        State expected = store_.state();
        store_.send(action);
        if (change) change(expected, store_.state());
        if (!(store_.state() == expected)) {
            fail(where, "State after " + what + " differs from the expected state:\n" +
                            lineDifference(describe(expected), describe(store_.state())));
        }
    }

    static std::string describeAll(const std::deque<Action>& actions) {
        std::string text;
        for (const Action& action : actions) text += "  " + describe(action) + "\n";
        return text;
    }

    static void fail(std::source_location where, const std::string& message) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    }

    MainQueue queue_;
    std::deque<Action> received_;
    Store<State, Action> store_;
    std::shared_ptr<ManualClock> clock_;
    bool finished_ = false;
};

}  // namespace kit::store
