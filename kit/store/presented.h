#pragma once
// A child feature presented by its parent (a sheet): `Presented<State>` holds the
// child's state while it is shown, `PresentationAction` carries its actions, and
// `presentChild` runs the child inside the parent's reducer.

#include <optional>
#include <utility>

#include "kit/store/cancel_id.h"
#include "kit/store/effect.h"

namespace kit::store {

/// The state of a presented child, or nothing while it is not shown. Each time a
/// state is assigned the child counts as newly presented; its effects carry that
/// presentation's own cancel id. Equality compares the states only.
template <class State>
class Presented {
public:
    Presented() = default;
    Presented(State state) : state_(std::move(state)), cancelId_(CancelID::unique()) {}

    void dismiss() {
        state_.reset();
        cancelId_.reset();
    }

    explicit operator bool() const { return state_.has_value(); }
    bool isPresented() const { return state_.has_value(); }
    State& operator*() { return *state_; }
    const State& operator*() const { return *state_; }
    State* operator->() { return &*state_; }
    const State* operator->() const { return &*state_; }
    /// The state, or null while not presented.
    const State* get() const { return state_ ? &*state_ : nullptr; }

    /// The id every effect of this presentation carries (absent while not presented).
    const std::optional<CancelID>& cancelId() const { return cancelId_; }

    bool operator==(const Presented& other) const { return state_ == other.state_; }

private:
    std::optional<State> state_;
    std::optional<CancelID> cancelId_;
};

/// The parent's action case for its presented child: one of the child's actions, or
/// the dismissal (`action` absent).
template <class ChildAction>
struct PresentationAction {
    std::optional<ChildAction> action;

    static PresentationAction presented(ChildAction action) { return {std::move(action)}; }
    static PresentationAction dismiss() { return {}; }
    bool isDismiss() const { return !action.has_value(); }
    bool operator==(const PresentationAction& other) const = default;
};

/// The presentation step of a parent's reducer, for one parent action:
/// - a child action (`childAction` set, not a dismissal) runs `childReducer` on the
///   child's state first, when the child is presented; an action for a child that is
///   gone is ignored. The child's effects come back wrapped by `embed`
///   (a function from PresentationAction<ChildAction> to ParentAction);
/// - then `mainStep()` (the parent's own rules) runs for every action;
/// - a dismissal removes the child after the main step saw it;
/// - whenever the child went away or was replaced, its running effects are cancelled.
/// `childAction` is null when the parent's action is not the child's case.
template <class ParentAction, class ChildState, class ChildAction, class ChildReducer, class Embed, class MainStep>
Effect<ParentAction> presentChild(Presented<ChildState>& child, const PresentationAction<ChildAction>* childAction,
                                  const ChildReducer& childReducer, const Embed& embed, const MainStep& mainStep) {
    const std::optional<CancelID> before = child.cancelId();
    Effect<ParentAction> effects;
    if (childAction && !childAction->isDismiss() && child) {
        auto wrap = [embed](ChildAction action) {
            return embed(PresentationAction<ChildAction>::presented(std::move(action)));
        };
        Effect<ChildAction> childEffects = childReducer(*child, *childAction->action);
        effects.append(childEffects.template map<ParentAction>(wrap).cancellable(*child.cancelId()));
    }
    effects.append(mainStep());
    if (childAction && childAction->isDismiss()) child.dismiss();
    if (before && child.cancelId() != before) effects.append(Effect<ParentAction>::cancel(*before));
    return effects;
}

}  // namespace kit::store
