#pragma once
// A stand-in for a feature's store in view tests: the view gets a real ViewStore
// over a state the test sets, and every action it sends is recorded.
//
//   test::FakeViewStore<Feature::State, Feature::Action> store(initial);
//   MyView view(store.view());
//   store.update([](auto& s) { s.isLoading = true; });   // the view re-renders
//   QTest::mouseClick(&view.button(), Qt::LeftButton);
//   EXPECT_EQ(store.sent, (std::vector<Feature::Action>{Feature::Tapped{}}));
//
// Give a reducer to let sent actions change the state as the feature would (its
// effects are dropped); without one the state changes only through `update`.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kit/store/observation.h"
#include "kit/store/view_store.h"

namespace quorvane::test {

template <class State, class Action>
class FakeViewStore {
public:
    using Reducer = std::function<void(State&, const Action&)>;

    explicit FakeViewStore(State initial = {}, Reducer reducer = {})
        : state_(std::move(initial)),
          reducer_(std::move(reducer)) {}

    FakeViewStore(const FakeViewStore&) = delete;
    FakeViewStore& operator=(const FakeViewStore&) = delete;

    /// The handle to give the view; it must not outlive this store.
    kit::store::ViewStore<State, Action> view() {
        return kit::store::ViewStore<State, Action>(
            [this] { return &state_; },
            [this](Action action) {
                sent.push_back(action);
                if (reducer_) update([&](State& state) { reducer_(state, action); });
            },
            [this](std::function<void(const State&)> onChange) {
                auto observer = std::make_shared<Observer>(Observer{std::move(onChange)});
                observers_.push_back(observer);
                observer->onChange(state_);
                return kit::store::Observation([observer] { observer->active = false; });
            });
    }

    const State& state() const { return state_; }

    /// Changes the state and tells the views, as the store does after an action.
    void update(const std::function<void(State&)>& change) {
        change(state_);
        const auto snapshot = observers_;
        for (const auto& observer : snapshot) {
            if (observer->active) observer->onChange(state_);
        }
        std::erase_if(observers_, [](const auto& observer) { return !observer->active; });
    }

    /// Every action the views sent, in order.
    std::vector<Action> sent;

private:
    struct Observer {
        std::function<void(const State&)> onChange;
        bool active = true;
    };

    State state_;
    Reducer reducer_;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace quorvane::test
