#pragma once
// `BindingAction<State>`: a control writes one field of a feature's state directly.

#include <any>
#include <functional>
#include <type_traits>
#include <variant>

namespace kit::store {

/// Sets one field of `State` to a value. Two binding actions are equal when they name
/// the same field and carry equal values. A feature puts `BindingAction<State>` among
/// its actions and calls `applyBinding` first in its reducer (the binding step).
template <class State>
class BindingAction {
public:
    /// `BindingAction<State>(&State::name, "Ink")`; the value takes the field's type.
    template <class Value>
    BindingAction(Value State::*field, std::type_identity_t<Value> value)
        : field_(Field<Value>{field, value}),
          apply_([field, value](State& state) { state.*field = value; }),
          equals_(&sameField<Value>) {}

    void apply(State& state) const { apply_(state); }
    bool operator==(const BindingAction& other) const { return equals_(field_, other.field_); }

private:
    template <class Value>
    struct Field {
        Value State::*member;
        Value value;
    };

    template <class Value>
    static bool sameField(const std::any& a, const std::any& b) {
        const auto* x = std::any_cast<Field<Value>>(&a);
        const auto* y = std::any_cast<Field<Value>>(&b);
        return x && y && x->member == y->member && x->value == y->value;
    }

    std::any field_;
    std::function<void(State&)> apply_;
    bool (*equals_)(const std::any&, const std::any&);
};

/// The binding step: writes the field when `action` is the feature's binding action.
template <class State, class Action>
void applyBinding(State& state, const Action& action) {
    if (const auto* binding = std::get_if<BindingAction<State>>(&action)) binding->apply(state);
}

}  // namespace kit::store
