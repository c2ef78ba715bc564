/*
 * Stacks a step's title over its secondary-coloured description, both centred and taken from the
 * shared step texts.
 */
#include "app/ui/components/inpainting_wizard_view/step_header.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/wizard_step_text.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

// The texts are looked up once, here; there is no setter, so a different step needs a new header.
// The layout makes both labels children of this widget.
StepHeader::StepHeader(InpaintingWizardFeature::WizardStep step, int spacing, QWidget* parent)
    : QWidget(parent),
      title_(look::styledLabel(wizardStepTitle(step), look::TextStyle::title2, QFont::DemiBold)),
      description_(
          look::styledLabel(wizardStepDescription(step), look::TextStyle::body, look::SemanticColor::secondary)) {
    title_->setAlignment(Qt::AlignHCenter);
    description_->setAlignment(Qt::AlignHCenter);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->addWidget(title_);
    column->addWidget(description_);
}

}  // namespace quorvane
