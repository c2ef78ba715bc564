/*
 * Maps each wizard step to its fixed title and description, in one place for the widgets that show
 * them.
 */
#include "app/ui/components/inpainting_wizard_view/wizard_step_text.h"

namespace quorvane {

using WizardStep = InpaintingWizardFeature::WizardStep;

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// newly added step.
QString wizardStepTitle(WizardStep step) {
    switch (step) {
        case WizardStep::sourceImage: return QStringLiteral("Choose Image");
        case WizardStep::paintMask: return QStringLiteral("Paint Mask");
        case WizardStep::generate: return QStringLiteral("Review & Apply");
    }
    return {};
}

QString wizardStepDescription(WizardStep step) {
    switch (step) {
        case WizardStep::sourceImage: return QStringLiteral("Select the image you want to edit");
        case WizardStep::paintMask: return QStringLiteral("Paint over areas to regenerate");
        case WizardStep::generate: return QStringLiteral("Confirm your selection, then enter prompt in main view");
    }
    // A step matching no case yields a null string, which a label shows as empty text.
    return {};
}

}  // namespace quorvane
