/*
 * Reducers of a counter and its ticker child: each call changes the state at once and returns an
 * effect for whatever has to happen later. Effects never touch the state; they send further
 * actions, and these come back through reduce. CounterFeature::reduce applies a binding first,
 * then hands both the child's reducer and reduceMain to presentChild. Dependencies are copied into
 * the effects, which can outlive the call.
 */
#include "store_example_feature.h"

#include <chrono>
#include <stdexcept>

#include "kit/store/dependency.h"

namespace example {

using namespace std::chrono_literals;
using kit::store::PresentationAction;
using kit::store::Sender;

Effect<TickerFeature::Action> TickerFeature::reduce(State& state, const Action& action) const {
    if (std::holds_alternative<Start>(action)) {
        // Copies the clock pointer instead of capturing this: the counter builds its TickerFeature
        // as a local, gone once reduce returns. The loop has no exit of its own, so it ends only
        // by an exception leaving sleep or send.
        return Effect<Action>::run([clock = clock](const Sender<Action>& send) {
            while (true) {
                clock->sleep(1s, send.stopToken());
                send(Tick{});
            }
        });
    }
    ++state.ticks;
    return {};
}

FactClient FactClient::test() { return {kit::store::unimplemented<decltype(FactClient::fetch)>("FactClient.fetch")}; }

Effect<CounterFeature::Action> CounterFeature::reduce(State& state, const Action& action) const {
    kit::store::applyBinding(state, action);
    const auto* tickerAction = std::get_if<Ticker>(&action);
    const TickerFeature ticker{dependencies.clock};
    // The child action pointer is null for any action that isn't a Ticker. The lambdas capturing
    // by reference are valid only during this call.
    return kit::store::presentChild<Action>(
        state.ticker, tickerAction ? &tickerAction->action : nullptr,
        [&ticker](TickerFeature::State& child, const TickerFeature::Action& a) { return ticker.reduce(child, a); },
        [](PresentationAction<TickerFeature::Action> a) { return Action{Ticker{std::move(a)}}; },
        [&] { return reduceMain(state, action); });
}

Effect<CounterFeature::Action> CounterFeature::reduceMain(State& state, const Action& action) const {
    if (const auto* step = std::get_if<Step>(&action)) {
        state.trail.push_back(step->name);
        return {};
    }
    if (std::holds_alternative<StepsTapped>(action)) {
        state.trail.push_back("tapped");
        // The trail gets "tapped" now; "a" and "b" follow only when their Step actions are
        // reduced.
        return Effect<Action>::merge({Effect<Action>::send(Step{"a"}), Effect<Action>::send(Step{"b"})});
    }
    if (std::holds_alternative<FetchTapped>(action)) {
        state.isLoading = true;
        // The number is copied because the effect must not read state, a reference belonging to
        // this call.
        return Effect<Action>::run([facts = dependencies.facts, number = state.count](const Sender<Action>& send) {
                   kit::Result<std::string> result =
                       kit::Result<std::string>::capture([&] { return facts.fetch(number, send.stopToken()); });
                   send.sendDetached(FetchReported{});
                   send(FactLoaded{std::move(result)});
               })
            .cancellable(CancelID::fetch);
    }
    if (const auto* loaded = std::get_if<FactLoaded>(&action)) {
        state.isLoading = false;
        if (loaded->result.ok()) {
            state.fact = loaded->result.value();
        } else {
            state.errorMessage = loaded->result.errorDescription();
        }
        return {};
    }
    if (std::holds_alternative<FetchReported>(action)) {
        ++state.reports;
        return {};
    }
    if (std::holds_alternative<CancelTapped>(action)) {
        // Cleared here as well, since a cancelled fetch may never deliver the FactLoaded that
        // otherwise clears it.
        state.isLoading = false;
        return Effect<Action>::cancel(CancelID::fetch);
    }
    if (const auto* changed = std::get_if<QueryChanged>(&action)) {
        state.query = changed->text;
        // A debounce: with texts at 0 ms and 200 ms, the second cancels the first one's sleep, and
        // QuerySettled comes at 500 ms with the second text.
        return Effect<Action>::run([clock = dependencies.clock, text = changed->text](const Sender<Action>& send) {
                   clock->sleep(300ms, send.stopToken());
                   send(QuerySettled{text});
               })
            .cancellable(CancelID::search, /*cancelInFlight=*/true);
    }
    if (const auto* settled = std::get_if<QuerySettled>(&action)) {
        state.searchedQuery = settled->text;
        return {};
    }
    if (std::holds_alternative<CrashTapped>(action)) {
        // The second function turns the exception into a failed FactLoaded, so it ends in
        // errorMessage like a failed fetch.
        return Effect<Action>::run([](const Sender<Action>&) { throw std::runtime_error("boom"); },
                                   [](const kit::Failure& failure) { return Action{FactLoaded{failure}}; });
    }
    if (std::holds_alternative<ShowTicker>(action)) {
        // Presents a fresh child with 0 ticks; ticking begins only with a Start sent through
        // Ticker.
        state.ticker = TickerFeature::State{};
        return {};
    }
    return {};  // the binding action (already applied) and the ticker's actions
}

std::ostream& operator<<(std::ostream& os, const CounterFeature::State& state) {
    os << "count: " << state.count << "\n";
    os << "trail:";
    for (const auto& step : state.trail) os << " " << step;
    os << "\n";
    os << "isLoading: " << state.isLoading << "\n";
    os << "fact: " << state.fact.value_or("(none)") << "\n";
    os << "errorMessage: " << state.errorMessage.value_or("(none)") << "\n";
    os << "reports: " << state.reports << "\n";
    os << "query: " << state.query << "\n";
    os << "searchedQuery: " << state.searchedQuery << "\n";
    os << "name: " << state.name << "\n";
    os << "ticker: " << (state.ticker ? "ticks " + std::to_string(state.ticker->ticks) : "(none)") << "\n";
    return os;
}

}  // namespace example
