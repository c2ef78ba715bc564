#pragma once
// The inpainting wizard's sheet: the header (close button, step indicator), the
// page of the current step and the navigation footer. The only place that sends
// the wizard's `Dismiss` (close button or Escape); with a painted mask it asks
// before throwing that away. The presenter (the generation
// screen) shows it while the generation state holds a wizard and removes it when
// that state goes.

#include <functional>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

namespace quorvane {

class WizardHeader;
class WizardNavigationFooter;

class InpaintingWizardView : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit InpaintingWizardView(Store store, QWidget* parent = nullptr);

    /// The sheet opens at 900 by 700 and may range from 800 by 600 to 1200 by 900.
    QSize sizeHint() const override { return {900, 700}; }

    WizardHeader& header() const { return *header_; }
    /// The current step's page: a SourceImageStepView, MaskPaintingStepView or GenerateStepView.
    QWidget* page() const { return page_; }
    WizardNavigationFooter& footer() const { return *footer_; }

    /// Runs `close` at once, or, while the mask holds changes made here, after the
    /// user confirms in a "Discard Your Mask?" alert.
    void requestClose(std::function<void()> close);
    /// The open "Discard Your Mask?" alert, if any.
    QMessageBox* closeConfirmation() const;

private:
    void showPage(InpaintingWizardFeature::WizardStep step);
    /// After a step change, or the first step's picture arriving, a focus gone
    /// astray (to the close button, or nowhere, as the pressed button went away)
    /// goes to the step's way on: Next, or Done on the last step.
    void placeFocus();

    Store store_;
    WizardHeader* header_;
    QWidget* pageArea_;
    QWidget* page_ = nullptr;
    WizardNavigationFooter* footer_;
    QPointer<QMessageBox> closeConfirmation_;
    kit::store::Observation observation_;
    kit::store::Observation focusObservation_;
};

}  // namespace quorvane
