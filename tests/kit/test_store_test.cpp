// Reducer tests on the toy feature through the TestStore, and the TestStore's own checks.

#include "kit/store/test_store.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <stdexcept>

#include "store_example_feature.h"

namespace {

using namespace std::chrono_literals;
using example::CounterFeature;
using example::TickerFeature;
using kit::store::ManualClock;
using kit::store::PresentationAction;
using State = CounterFeature::State;
using Counter = kit::store::TestStore<State, CounterFeature::Action>;

// The feature and the TestStore share one manual clock, so advance() on the store moves the very
// time the feature's waits depend on. The clock is declared first because the feature's
// initializer uses it.
struct CounterTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CounterFeature feature{{.clock = clock}};

    // Tests replace feature.dependencies before calling this, so the store is built from the
    // finished feature.
    Counter makeStore(State initial = {}) { return Counter(std::move(initial), kit::store::reducerOf(feature), clock); }
};

// Wraps a ticker action the way the parent expects it, both for sending to the child and for
// naming an action received from it.
CounterFeature::Ticker tickerAction(TickerFeature::Action action) {
    return {PresentationAction<TickerFeature::Action>::presented(action)};
}

// Each change function edits the expected state, which starts from the state before the action,
// and the outcome is compared as a whole. The count of 3 is what the fetch gets as its number,
// hence "fact 3". The report has to be received before the result.
TEST_F(CounterTest, FetchSendsItsReportAndResult) {
    feature.dependencies.facts.fetch = [](int number, std::stop_token) { return "fact " + std::to_string(number); };
    State initial;
    initial.count = 3;
    Counter store = makeStore(initial);
    store.send(CounterFeature::FetchTapped{}, [](State& s) { s.isLoading = true; });
    store.receive(CounterFeature::FetchReported{}, [](State& s) { s.reports = 1; });
    store.receive(CounterFeature::FactLoaded{std::string("fact 3")}, [](State& s) {
        s.isLoading = false;
        s.fact = "fact 3";
    });
}

TEST_F(CounterTest, ResultAfterCancelIsDroppedButDetachedReportArrives) {
    // Starts closed, so the fetch is still blocked when CancelTapped is handled. Opening it only
    // afterwards makes the result late on every run rather than by chance.
    std::binary_semaphore gate(0);
    feature.dependencies.facts.fetch = [&](int, std::stop_token) {
        gate.acquire();  // ignores the stop on purpose: its result comes late
        return std::string("late fact");
    };
    Counter store = makeStore();
    store.send(CounterFeature::FetchTapped{}, [](State& s) { s.isLoading = true; });
    store.send(CounterFeature::CancelTapped{}, [](State& s) { s.isLoading = false; });
    gate.release();
    store.receive(CounterFeature::FetchReported{}, [](State& s) { s.reports = 1; });
    // An action that had arrived and was not received would fail here, so a quiet finish proves
    // that the late fact was dropped.
    store.finish();  // FactLoaded never arrives
}

TEST_F(CounterTest, ReceiveAnswersTheActionReceived) {
    // For a payload the action's equality does not look at.
    feature.dependencies.facts.fetch = [](int, std::stop_token) { return std::string("fact of the day"); };
    Counter store = makeStore();
    store.send(CounterFeature::FetchTapped{}, [](State& s) { s.isLoading = true; });
    store.receive(CounterFeature::FetchReported{}, [](State& s) { s.reports = 1; });
    // receive() returns the action that came in, not the one the test passed, so its payload can
    // be looked at even where the comparison would ignore it.
    const CounterFeature::Action received =
        store.receive(CounterFeature::FactLoaded{std::string("fact of the day")}, [](State& s) {
            s.fact = "fact of the day";
            s.isLoading = false;
        });
    const auto* loaded = std::get_if<CounterFeature::FactLoaded>(&received);
    // Guards the two dereferences that follow: the action has to be a FactLoaded, and its result a
    // value rather than a failure.
    ASSERT_TRUE(loaded && loaded->result.ok());
    EXPECT_EQ(loaded->result.value(), "fact of the day");
}

// Were the token not stopped by CancelTapped, the job would stay blocked in its wait and the store
// would report it as still running at the end.
TEST_F(CounterTest, CancelStopsTheJobsToken) {
    feature.dependencies.facts.fetch = [](int, std::stop_token stop) -> std::string {
        // Shared with nobody: the wait needs a lock to hold, and the stop token is what wakes it.
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop, [] { return false; });  // returns only once stopped
        // Throws once the token is stopped, so the job ends as cancelled and "never" does not
        // become a result.
        kit::checkCancellation(stop);
        return "never";
    };
    Counter store = makeStore();
    store.send(CounterFeature::FetchTapped{}, [](State& s) { s.isLoading = true; });
    store.send(CounterFeature::CancelTapped{}, [](State& s) { s.isLoading = false; });
    store.receive(CounterFeature::FetchReported{}, [](State& s) { s.reports = 1; });
}

// The edits come at 0, 200 and 400 ms, and by 700 ms the last wait is over. Had the wait for "a"
// not been replaced, it would have ended by 300 ms, and its QuerySettled would have been received
// first or left over.
TEST_F(CounterTest, SearchWaitRestartsOnEachEditAndOnlyTheLastSettles) {
    Counter store = makeStore();
    store.send(CounterFeature::QueryChanged{"a"}, [](State& s) { s.query = "a"; });
    store.advance(200ms);
    store.send(CounterFeature::QueryChanged{"ab"}, [](State& s) { s.query = "ab"; });
    store.advance(200ms);
    store.send(CounterFeature::QueryChanged{"abc"}, [](State& s) { s.query = "abc"; });
    store.advance(300ms);
    store.receive(CounterFeature::QuerySettled{"abc"}, [](State& s) { s.searchedQuery = "abc"; });
}

TEST_F(CounterTest, ActionsSentAtOnceAreReceivedInOrder) {
    Counter store = makeStore();
    // Unlike the real store, the TestStore holds follow-up actions back until they are received,
    // so the state after send() has only "tapped" in its trail.
    store.send(CounterFeature::StepsTapped{}, [](State& s) { s.trail = {"tapped"}; });
    store.receive(CounterFeature::Step{"a"}, [](State& s) { s.trail.push_back("a"); });
    store.receive(CounterFeature::Step{"b"}, [](State& s) { s.trail.push_back("b"); });
}

TEST_F(CounterTest, ExceptionInAJobArrivesAsTheFailureAction) {
    Counter store = makeStore();
    // Sent without a change function, which states that the action leaves the state as it was.
    store.send(CounterFeature::CrashTapped{});
    // The expected failure is built from an exception of its own, so it has to equal the received
    // one by content.
    store.receive(CounterFeature::FactLoaded{kit::Failure::of(std::runtime_error("boom"))},
                  [](State& s) { s.errorMessage = "boom"; });
}

TEST_F(CounterTest, BindingActionWritesItsField) {
    Counter store = makeStore();
    store.send(kit::store::BindingAction<State>(&State::name, "Ink"), [](State& s) { s.name = "Ink"; });
    // Two bindings are equal when both field and value are. With "Ink" written to name in one and
    // to query in the other, the values agree but the fields differ.
    EXPECT_EQ(kit::store::BindingAction<State>(&State::name, "Ink"),
              kit::store::BindingAction<State>(&State::name, "Ink"));
    EXPECT_FALSE(kit::store::BindingAction<State>(&State::name, "Ink") ==
                 kit::store::BindingAction<State>(&State::query, "Ink"));
}

TEST_F(CounterTest, ChildEffectsComeBackWrappedAndDismissalCancelsThem) {
    Counter store = makeStore();
    store.send(CounterFeature::ShowTicker{}, [](State& s) { s.ticker = TickerFeature::State{}; });
    // Starting changes no state; it only sets the ticking job waiting on the manual clock.
    store.send(tickerAction(TickerFeature::Start{}));
    // One second is enough for exactly one tick. A second one would be left unreceived and fail
    // the test.
    store.advance(1s);
    store.receive(tickerAction(TickerFeature::Tick{}), [](State& s) { s.ticker->ticks = 1; });
    // Dismissing clears the child's state and has to cancel its job as well; a job still ticking
    // would be reported by finish().
    store.send(CounterFeature::Ticker{PresentationAction<TickerFeature::Action>::dismiss()},
               [](State& s) { s.ticker.dismiss(); });
    store.send(tickerAction(TickerFeature::Tick{}));  // the child is gone: ignored
    store.finish();                                   // the ticking job was cancelled
}

TEST_F(CounterTest, ReplacingThePresentedChildCancelsTheOldOnesEffects) {
    Counter store = makeStore();
    store.send(CounterFeature::ShowTicker{}, [](State& s) { s.ticker = TickerFeature::State{}; });
    store.send(tickerAction(TickerFeature::Start{}));
    // No change function, because the new ticker equals the old one. The replacement therefore has
    // to be noticed by the identity of the presented child, as comparing states would show no
    // difference.
    store.send(CounterFeature::ShowTicker{});  // a new ticker, equal in value
    // Reaches the moment when the first ticker would have ticked, as in the test above, so a
    // surviving job would leave a tick for finish() to find.
    store.advance(1s);
    store.finish();  // no tick: the first ticker's job went with it
}

// The TestStore's own checks: each must fail the test, with a readable message.

TEST_F(CounterTest, TestStoreCatchesAWrongStateChange) {
    // EXPECT_NONFATAL_FAILURE wants exactly one failure containing this text. The store therefore
    // has to go on from the state really reached, with "tapped" alone, or the two receives would
    // fail as well. In the message, "-" marks what the test expected and "+" what happened.
    EXPECT_NONFATAL_FAILURE(
        {
            Counter store = makeStore();
            store.send(CounterFeature::StepsTapped{}, [](State& s) { s.trail = {"tapped", "a"}; });
            store.receive(CounterFeature::Step{"a"}, [](State& s) { s.trail.push_back("a"); });
            store.receive(CounterFeature::Step{"b"}, [](State& s) { s.trail.push_back("b"); });
        },
        "  - trail: tapped a\n  + trail: tapped");
}

TEST_F(CounterTest, TestStoreCatchesAnUnexpectedAction) {
    // The action that comes first is Step "a", and the change function describes that one. So the
    // state agrees, and the wrong action name is the single failure.
    EXPECT_NONFATAL_FAILURE(
        {
            Counter store = makeStore();
            store.send(CounterFeature::StepsTapped{}, [](State& s) { s.trail = {"tapped"}; });
            store.receive(CounterFeature::Step{"b"}, [](State& s) { s.trail.push_back("a"); });
            store.receive(CounterFeature::Step{"b"}, [](State& s) { s.trail.push_back("b"); });
        },
        "Received an unexpected action");
}

TEST_F(CounterTest, TestStoreCatchesAnUnreceivedAction) {
    // The store lives inside the block, so its closing checks run while the macro is still
    // collecting failures. Here Step "b" has been left waiting.
    EXPECT_NONFATAL_FAILURE(
        {
            Counter store = makeStore();
            store.send(CounterFeature::StepsTapped{}, [](State& s) { s.trail = {"tapped"}; });
            store.receive(CounterFeature::Step{"a"}, [](State& s) { s.trail.push_back("a"); });
        },
        "Actions left unreceived:\n  example::CounterFeature::Step");
}

TEST_F(CounterTest, ChangeMayTakeValuesFromTheStateReachedAndStillChecksTheRest) {
    Counter store = makeStore();
    // With a second parameter, the change function can copy values that are awkward to spell out
    // from the state reached. What it does not copy is still compared.
    store.send(CounterFeature::StepsTapped{}, [](State& s, const State& reached) { s.trail = reached.trail; });
    // Two fields are wrong here, yet they make one failure, as the differences are listed in a
    // single message. The store continues from the real state, so the last receive has to add only
    // "b".
    EXPECT_NONFATAL_FAILURE(
        store.receive(CounterFeature::Step{"a"},
                      [](State& s, const State&) { s.count = 1; }),  // forgets the trail, invents a count
        "  - count: 1\n  + count: 0");
    store.receive(CounterFeature::Step{"b"}, [](State& s) { s.trail.push_back("b"); });
}

TEST_F(CounterTest, TestStoreCatchesALeftoverJob) {
    // The clock is never advanced, so the search wait cannot end by itself. The shorter timeout
    // limits how long the store waits for it before reporting it.
    EXPECT_NONFATAL_FAILURE(
        {
            Counter store = makeStore();
            store.timeout = 50ms;
            store.send(CounterFeature::QueryChanged{"a"}, [](State& s) { s.query = "a"; });
        },
        "1 effect(s) still running at the end");
}

}  // namespace
