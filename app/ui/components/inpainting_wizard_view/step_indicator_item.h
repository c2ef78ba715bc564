#pragma once
// One step of the wizard's step indicator: a circle (a check mark once the step is
// done, else its number) over the step's title. Display only.

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"

class QLabel;

namespace quorvane {

class StepIndicatorItem : public QWidget {
    Q_OBJECT
public:
    /// How the step stands against the current one.
    enum class Phase { done, current, upcoming };

    StepIndicatorItem(InpaintingWizardFeature::WizardStep step, InpaintingWizardFeature::WizardStep currentStep,
                      QWidget* parent = nullptr);

    void setCurrentStep(InpaintingWizardFeature::WizardStep currentStep);

    Phase phase() const;
    /// The circle's fill for the phase: green, the accent or the control background.
    QColor circleColor() const;
    QLabel& titleLabel() const { return *title_; }

private:
    class Circle;

    InpaintingWizardFeature::WizardStep step_;
    InpaintingWizardFeature::WizardStep currentStep_;
    Circle* circle_;
    QLabel* title_;
};

}  // namespace quorvane
