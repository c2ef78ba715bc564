#pragma once
// Each wizard step's title and description, as the indicator, the step headers
// and the footer show them.

#include <QString>

#include "app/features/inpainting/inpainting_wizard_feature.h"

namespace quorvane {

/// "Choose Image", "Paint Mask", "Review & Apply".
QString wizardStepTitle(InpaintingWizardFeature::WizardStep step);
/// What the step asks of the user, in one line.
QString wizardStepDescription(InpaintingWizardFeature::WizardStep step);

}  // namespace quorvane
