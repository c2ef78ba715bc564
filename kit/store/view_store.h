#pragma once
// `ViewStore<State, Action>`: what a view holds: the state it shows, the actions it
// may send, and observation of the parts it renders.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/store/binding_action.h"
#include "kit/store/observation.h"

namespace kit::store {

/// A control bound to one state field. `set` is what the control calls when the user
/// changes it; calls made while the binding renders are ignored, so showing a value
/// never sends an action back.
template <class Value>
struct Binding {
    Observation observation;
    std::function<void(const Value&)> set;
};

/// A view's handle on a store, or on a part of it (`scope`). It must not outlive
/// the store it came from. Use it on the main thread only.
template <class State, class Action>
class ViewStore {
public:
    using ObserveState = std::function<Observation(std::function<void(const State&)>)>;

    ViewStore(std::function<const State*()> state, std::function<void(Action)> send, ObserveState observeState)
        : state_(std::move(state)),
          send_(std::move(send)),
          observeState_(std::move(observeState)) {}

    /// The current state; null for a presented child that is not shown.
    const State* state() const { return state_(); }
    void send(Action action) const { send_(std::move(action)); }

    /// Calls `onChange` with `select(state)` now and whenever that part changes
    /// (compared with ==) after an action.
    template <class Select, class OnChange>
    Observation observe(Select select, OnChange onChange) const {
        using Part = std::decay_t<std::invoke_result_t<Select&, const State&>>;
        auto last = std::make_shared<std::optional<Part>>();
        return observeState_([select, onChange, last](const State& state) mutable {
            Part now = select(state);
            if (*last && **last == now) return;
            *last = now;
            onChange(now);
        });
    }

    /// The handle of a child feature: `extract` gives the child's state from this
    /// state (a pointer, null while a presented child is absent), `embed` wraps the
    /// child's action into this feature's action.
    template <class ChildState, class ChildAction, class Extract, class Embed>
    ViewStore<ChildState, ChildAction> scope(Extract extract, Embed embed) const {
        auto state = state_;
        auto send = send_;
        auto observe = observeState_;
        return ViewStore<ChildState, ChildAction>([state, extract] { return extract(*state()); },
                                                  [send, embed](ChildAction action) { send(embed(std::move(action))); },
                                                  [observe, extract](std::function<void(const ChildState&)> onChange) {
                                                      return observe([extract, onChange](const State& parent) {
                                                          if (const ChildState* child = extract(parent))
                                                              onChange(*child);
                                                      });
                                                  });
    }

    /// A sending binding: `render` shows `select(state)` whenever it changes; the
    /// control's `set(value)` sends `makeAction(value)`, the named action the reducer handles.
    template <class Select, class Render, class MakeAction>
    auto bind(Select select, Render render, MakeAction makeAction) const {
        using Value = std::decay_t<std::invoke_result_t<Select&, const State&>>;
        auto rendering = std::make_shared<bool>(false);
        Binding<Value> binding;
        binding.observation = observe(select, [rendering, render](const Value& value) mutable {
            *rendering = true;
            render(value);
            *rendering = false;
        });
        binding.set = [rendering, send = send_, makeAction](const Value& value) {
            if (!*rendering) send(makeAction(value));
        };
        return binding;
    }

    /// A binding through the feature's binding action: `set(value)` sends
    /// `BindingAction<State>(field, value)`, which the binding step writes.
    template <class Value, class Render>
    Binding<Value> bind(Value State::*field, Render render) const {
        return bind([field](const State& state) { return state.*field; }, render,
                    [field](const Value& value) { return Action(BindingAction<State>(field, value)); });
    }

private:
    std::function<const State*()> state_;
    std::function<void(Action)> send_;
    ObserveState observeState_;
};

}  // namespace kit::store
