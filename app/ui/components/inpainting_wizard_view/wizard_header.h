#pragma once
// The wizard's top bar: the close button (Escape closes too) and, centred in the
// sheet, the step indicator with its connectors.

#include <array>
#include <functional>

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"

class QPushButton;

namespace quorvane {

class StepIndicatorItem;

namespace look {
class RoundedBox;
}

class WizardHeader : public QWidget {
    Q_OBJECT
public:
    WizardHeader(InpaintingWizardFeature::WizardStep currentStep, std::function<void()> onClose,
                 QWidget* parent = nullptr);

    void setCurrentStep(InpaintingWizardFeature::WizardStep currentStep);

    QPushButton& closeButton() const { return *close_; }
    StepIndicatorItem& item(int index) const { return *items_[index]; }
    /// The line after step `index` (0 or 1), green once that step is done.
    QColor connectorColor(int index) const;

private:
    std::function<void()> onClose_;
    QPushButton* close_;
    std::array<StepIndicatorItem*, 3> items_{};
    std::array<look::RoundedBox*, 2> connectors_{};
    std::array<QColor, 2> connectorColors_;
};

}  // namespace quorvane
