#pragma once
// The title block at the top of a wizard page: the step's title and, under it, its
// description.

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"

class QLabel;

namespace quorvane {

class StepHeader : public QWidget {
    Q_OBJECT
public:
    /// `spacing` is the gap between title and description.
    explicit StepHeader(InpaintingWizardFeature::WizardStep step, int spacing = 8, QWidget* parent = nullptr);

    QLabel& titleLabel() const { return *title_; }
    QLabel& descriptionLabel() const { return *description_; }

private:
    QLabel* title_;
    QLabel* description_;
};

}  // namespace quorvane
