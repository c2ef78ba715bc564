#pragma once
// A toy feature on kit::store, used by the store's tests: a counter that fetches a
// fact about its number, a debounced search field, a name written through the
// binding action, and a presented ticker child that ticks on the clock.

#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "kit/base/result.h"
#include "kit/store/binding_action.h"
#include "kit/store/clock.h"
#include "kit/store/effect.h"
#include "kit/store/presented.h"

namespace example {

using kit::store::Effect;

/// The presented child: once started, sends a tick every second until it is dismissed.
struct TickerFeature {
    struct State {
        int ticks = 0;
        bool operator==(const State&) const = default;
    };
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Tick {
        bool operator==(const Tick&) const = default;
    };
    using Action = std::variant<Start, Tick>;

    std::shared_ptr<kit::store::Clock> clock;

    Effect<Action> reduce(State& state, const Action& action) const;
};

/// The client through which the counter reaches its (imaginary) fact service.
struct FactClient {
    std::function<std::string(int number, std::stop_token stop)> fetch;

    static FactClient test();
};

struct CounterFeature {
    struct State {
        int count = 0;
        std::vector<std::string> trail;  // steps in the order they were handled
        bool isLoading = false;
        std::optional<std::string> fact;
        std::optional<std::string> errorMessage;
        int reports = 0;
        std::string query;
        std::string searchedQuery;
        std::string name;
        kit::store::Presented<TickerFeature::State> ticker;

        bool operator==(const State&) const = default;
    };

    struct Step {
        std::string name;
        bool operator==(const Step&) const = default;
    };
    struct StepsTapped {
        bool operator==(const StepsTapped&) const = default;
    };
    struct FetchTapped {
        bool operator==(const FetchTapped&) const = default;
    };
    struct FactLoaded {
        kit::Result<std::string> result;
        bool operator==(const FactLoaded&) const = default;
    };
    struct FetchReported {
        bool operator==(const FetchReported&) const = default;
    };
    struct CancelTapped {
        bool operator==(const CancelTapped&) const = default;
    };
    struct QueryChanged {
        std::string text;
        bool operator==(const QueryChanged&) const = default;
    };
    struct QuerySettled {
        std::string text;
        bool operator==(const QuerySettled&) const = default;
    };
    struct CrashTapped {
        bool operator==(const CrashTapped&) const = default;
    };
    struct ShowTicker {
        bool operator==(const ShowTicker&) const = default;
    };
    struct Ticker {
        kit::store::PresentationAction<TickerFeature::Action> action;
        bool operator==(const Ticker&) const = default;
    };
    using Action =
        std::variant<kit::store::BindingAction<State>, Step, StepsTapped, FetchTapped, FactLoaded, FetchReported,
                     CancelTapped, QueryChanged, QuerySettled, CrashTapped, ShowTicker, Ticker>;

    enum class CancelID { fetch, search };

    struct Dependencies {
        FactClient facts = FactClient::test();
        std::shared_ptr<kit::store::Clock> clock;
    };
    Dependencies dependencies;

    Effect<Action> reduce(State& state, const Action& action) const;

private:
    Effect<Action> reduceMain(State& state, const Action& action) const;
};

std::ostream& operator<<(std::ostream& os, const CounterFeature::State& state);

}  // namespace example
