// The store as the application runs it: a main queue stands in for the Qt event loop.

#include "kit/store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "kit/log/logger.h"
#include "store_example_feature.h"

namespace {

using namespace std::chrono_literals;
using example::CounterFeature;
using kit::store::MainQueue;
using kit::store::reducerOf;
using kit::store::Store;

using CounterStore = Store<CounterFeature::State, CounterFeature::Action>;

// Sending StepsTapped makes the reducer ask for two more steps at once. They are reduced inside
// the same send(), so the trail can be read on the next line without turning the queue.
TEST(Store, ActionsSentAtOnceAreHandledInOrderBeforeSendReturns) {
    MainQueue main;
    CounterStore store({}, reducerOf(CounterFeature{}), main.executor());
    store.send(CounterFeature::StepsTapped{});
    EXPECT_EQ(store.state().trail, (std::vector<std::string>{"tapped", "a", "b"}));
    // Zero pending calls shows that the two steps did not travel through the main queue.
    EXPECT_EQ(main.runPending(), 0u);
}

TEST(Store, JobRunsOffTheMainThreadAndItsResultIsReducedOnIt) {
    MainQueue main;
    CounterFeature feature;
    // Written on the job's thread and read here only after the fact has reached the state, so the
    // read comes after the write.
    std::thread::id fetchThread;
    feature.dependencies.facts.fetch = [&](int number, std::stop_token) {
        fetchThread = std::this_thread::get_id();
        return "fact " + std::to_string(number);
    };
    // Collects the thread of each reduction. A set with one entry, equal to this thread, proves
    // that no action was reduced on the job's thread.
    std::set<std::thread::id> reducerThreads;
    CounterStore store(
        {},
        [&](CounterFeature::State& state, const CounterFeature::Action& action) {
            reducerThreads.insert(std::this_thread::get_id());
            return feature.reduce(state, action);
        },
        main.executor());

    store.send(CounterFeature::FetchTapped{});
    EXPECT_TRUE(store.state().isLoading);
    // Jobs hand their results to the main queue, so nothing arrives until this thread runs it. It
    // is an ASSERT because the next check dereferences the optional.
    ASSERT_TRUE(main.runUntil([&] { return store.state().fact.has_value(); }, 2s));

    EXPECT_EQ(*store.state().fact, "fact 0");
    // Checked with no further waiting: the report has to be reduced before the fact, not merely at
    // some later time.
    EXPECT_EQ(store.state().reports, 1);
    EXPECT_NE(fetchThread, std::this_thread::get_id());
    EXPECT_EQ(reducerThreads, std::set<std::thread::id>{std::this_thread::get_id()});
    // The fetch and the reducer hold references to locals of this test, so it waits until no
    // effect is running before they go out of scope.
    EXPECT_TRUE(main.runUntil([&] { return store.runningEffectCount() == 0; }, 2s));
}

TEST(Store, ExceptionInAJobIsLoggedAndSentAsItsFailureAction) {
    kit::log::LogCapture log;
    MainQueue main;
    CounterStore store({}, reducerOf(CounterFeature{}), main.executor());
    store.send(CounterFeature::CrashTapped{});
    ASSERT_TRUE(main.runUntil([&] { return store.state().errorMessage.has_value(); }, 2s));
    EXPECT_EQ(*store.state().errorMessage, "boom");
    const auto errors = log.messages("kit.store", kit::log::Level::error);
    // Has to stop the test on a mismatch, since errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("boom"), std::string::npos);
}

// The first fetch can end only if the second one starts meanwhile. With a single worker taking
// jobs in turn, the latch would not open and the wait for two reports would time out.
TEST(Store, BlockedJobDoesNotHoldUpAnother) {
    MainQueue main;
    CounterFeature feature;
    std::latch secondStarted(1);
    std::atomic<int> calls{0};
    feature.dependencies.facts.fetch = [&](int, std::stop_token) {
        // Atomic, since both jobs may get here together. The old value 0 goes to exactly one of
        // them, whichever job that is, and that one waits.
        if (calls++ == 0) {
            secondStarted.wait();  // the first fetch waits until the second one runs
            return std::string("first");
        }
        secondStarted.count_down();
        return std::string("second");
    };
    CounterStore store({}, reducerOf(feature), main.executor());
    store.send(CounterFeature::FetchTapped{});
    store.send(CounterFeature::FetchTapped{});
    EXPECT_TRUE(main.runUntil([&] { return store.state().reports == 2; }, 5s));
}

TEST(Store, ViewIsToldOnlyWhenItsPartChangesAndRenderingNeverSends) {
    MainQueue main;
    CounterStore store({}, reducerOf(CounterFeature{}), main.executor());
    std::vector<std::string> shownTrails;
    // The observer is called at once with the current size, 0. StepsTapped then takes the trail
    // from 0 to 3 entries but is shown once, as "3", because the view is told after the follow-up
    // steps too.
    auto trailView = store.observe([](const CounterFeature::State& s) { return s.trail.size(); },
                                   [&](std::size_t size) { shownTrails.push_back(std::to_string(size)); });

    // A control whose change signal fires when the view sets it, as widgets do.
    std::function<void(const std::string&)> controlChanged;
    std::vector<std::string> shownNames;
    // Binding shows the current name at once, which is the "" in shownNames. controlChanged is
    // still empty during that first call, hence the test before calling it.
    auto name = store.view().bind(&CounterFeature::State::name, [&](const std::string& value) {
        shownNames.push_back(value);
        if (controlChanged) controlChanged(value + "!");  // an echo: must not reach the store
    });
    // Closes the loop: "Ink" is shown, the control echoes "Ink!", and that calls set() while the
    // view is being rendered. If the echo were sent, the name would become "Ink!" and echo again.
    controlChanged = name.set;

    store.send(CounterFeature::FetchReported{});  // trail and name unchanged
    name.set("Ink");                              // the user types
    store.send(CounterFeature::StepsTapped{});

    EXPECT_EQ(store.state().name, "Ink");
    EXPECT_EQ(shownNames, (std::vector<std::string>{"", "Ink"}));
    EXPECT_EQ(shownTrails, (std::vector<std::string>{"0", "3"}));

    trailView.stop();
    store.send(CounterFeature::StepsTapped{});
    EXPECT_EQ(shownTrails.size(), 2u);
}

TEST(Store, ScopedViewSeesThePresentedChildOnlyWhileItIsThere) {
    MainQueue main;
    CounterStore store({}, reducerOf(CounterFeature{}), main.executor());
    using example::TickerFeature;
    // The first function finds the child, or null while none is presented; the second wraps a
    // child action into the parent's action, which is the way a child view's send() reaches the
    // parent's store.
    auto ticker = store.view().scope<TickerFeature::State, TickerFeature::Action>(
        [](const CounterFeature::State& s) { return s.ticker.get(); },
        [](TickerFeature::Action a) {
            return CounterFeature::Action{
                CounterFeature::Ticker{kit::store::PresentationAction<TickerFeature::Action>::presented(a)}};
        });
    std::vector<int> shown;
    // Registered while there is no child, so nothing is shown yet. The 0 in the result comes with
    // ShowTicker and the 1 with the tick sent after it.
    auto observation = ticker.observe([](const TickerFeature::State& s) { return s.ticks; },
                                      [&](int ticks) { shown.push_back(ticks); });
    EXPECT_EQ(ticker.state(), nullptr);
    ticker.send(TickerFeature::Tick{});  // no child: ignored
    store.send(CounterFeature::ShowTicker{});
    ticker.send(TickerFeature::Tick{});
    EXPECT_EQ(ticker.state()->ticks, 1);
    EXPECT_EQ(shown, (std::vector<int>{0, 1}));
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the stop does not
// end the test run. GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(StoreDeathTest, UnimplementedTestOperationStopsWithItsName) {
    example::FactClient client = example::FactClient::test();
    EXPECT_DEATH(client.fetch(1, {}), "FactClient.fetch not implemented for tests");
}

}  // namespace
