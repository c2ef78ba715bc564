/*
 * Routes each generation action: bindings are applied first, then `presentChild` gets the wizard's
 * state, its action if there is one, and the main step as a callable. Below that are the equality
 * rules for actions that carry results, and the text form of `InpaintingMode`.
 */
#include "app/features/generation/generation_feature.h"

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using kit::store::PresentationAction;

kit::store::Effect<GenerationFeature::Action> GenerationFeature::reduce(State& state, const Action& action) const {
    kit::store::applyBinding(state, action);
    // Null for every action that is not the wizard's, which tells `presentChild` there is nothing
    // for the child.
    const auto* wizardAction = std::get_if<InpaintingWizard>(&action);
    // Built anew for each action from this feature's own clients, so replacing those, as a test
    // may, reaches the wizard too.
    const InpaintingWizardFeature wizard{
        {.openPanel = dependencies.openPanel, .imagePreprocessingService = dependencies.imagePreprocessingService}};
    return kit::store::presentChild<Action>(
        state.inpaintingWizard, wizardAction ? &wizardAction->action : nullptr,
        [&wizard](InpaintingWizardFeature::State& child, const InpaintingWizardFeature::Action& childAction) {
            return wizard.reduce(child, childAction);
        },
        [](PresentationAction<InpaintingWizardFeature::Action> childAction) {
            // Wraps the wizard's actions as this feature's, so what its effects send comes back
            // through this reducer.
            return Action{InpaintingWizard{std::move(childAction)}};
        },
        [&] {
            return std::visit(MainStep{*this, state}, action);
        });
}

// Action equality: result payloads compare as outcomes.

using kit::equalIgnoringErrors;

bool GenerationFeature::LoraCatalogLoaded::operator==(const LoraCatalogLoaded& other) const {
    return equalIgnoringErrors(result, other.result);
}

bool GenerationFeature::StyleImportCompleted::operator==(const StyleImportCompleted& other) const {
    return equalIgnoringErrors(result, other.result);
}

bool GenerationFeature::GenerationCompleted::operator==(const GenerationCompleted& other) const {
    return equalIgnoringErrors(result, other.result);
}

// InpaintingMode.

const std::array<GenerationFeature::InpaintingMode, 2> GenerationFeature::InpaintingMode::allCases = {
    pureInpainting, controlGuidedInpainting};

// Compares with `rawValue()`, so both directions share one spelling: "pureInpainting" is found,
// "PureInpainting" is not.
std::optional<GenerationFeature::InpaintingMode> GenerationFeature::InpaintingMode::fromRawValue(
    std::string_view rawValue) {
    for (InpaintingMode mode : allCases) {
        if (mode.rawValue() == rawValue) return mode;
    }
    return std::nullopt;
}

std::string GenerationFeature::InpaintingMode::rawValue() const {
    return value_ == pureInpainting ? "pureInpainting" : "controlGuidedInpainting";
}

std::ostream& operator<<(std::ostream& os, GenerationFeature::InpaintingMode mode) { return os << mode.rawValue(); }

}  // namespace quorvane
