/*
 * Frames the wizard and lets the state's current step decide which page is shown; the pages and
 * the footer get the same store, so a step change comes back here through the observation. Closing
 * passes through requestClose, which may ask first. Keyboard focus is settled separately, one
 * event loop turn after a change.
 */
#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"

#include <QApplication>
#include <QFrame>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/generate_step_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"
#include "app/ui/components/inpainting_wizard_view/wizard_header.h"
#include "app/ui/components/inpainting_wizard_view/wizard_navigation_footer.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/look/divider.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

// The header's callback captures this but runs only on a later close request. The step given to
// the header is a starting value that showPage replaces.
InpaintingWizardView::InpaintingWizardView(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      header_(new WizardHeader(Feature::WizardStep::sourceImage,
                               [this] { requestClose([this] { store_.send(Feature::Dismiss{}); }); })),
      pageArea_(new QWidget),
      footer_(new WizardNavigationFooter(store_)) {
    setMinimumSize(800, 600);
    setMaximumSize(1200, 900);
    setAutoFillBackground(true);  // the window's background under everything

    // This layout must exist before the step observation is made, since showPage adds the page to
    // it.
    auto* pageLayout = new QVBoxLayout(pageArea_);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_);
    column->addWidget(look::divider());
    column->addWidget(pageArea_, 1);
    column->addWidget(look::divider());
    column->addWidget(footer_);

    observation_ = store_.observe([](const Feature::State& s) { return s.currentStep; },
                                  [this](Feature::WizardStep step) { showPage(step); });
    // After every view has drawn the new state (the footer's Next among them).
    focusObservation_ = store_.observe(
        [](const Feature::State& s) { return std::pair(s.currentStep, s.canProceedFromSourceImage()); },
        [this](const auto&) { QTimer::singleShot(0, this, [this] { placeFocus(); }); });
}

void InpaintingWizardView::placeFocus() {
    // Looked up anew, as this runs from a timer: by then the state may be gone or the sheet
    // hidden.
    const Feature::State* state = store_.state();
    if (!state || !isVisible()) return;
    const QWidget* focused = QApplication::focusWidget();
    // Focus on another control inside the wizard is left alone, so a user at work on the page is
    // not interrupted.
    const bool astray = !focused || !isAncestorOf(focused) || focused == &header_->closeButton();
    if (!astray) return;
    QPushButton* onward = &footer_->nextButton();
    auto* review = qobject_cast<GenerateStepView*>(page_);
    // Done is chosen only when the page on show and the state agree on the last step; otherwise
    // the footer's Next is the target.
    if (review && state->currentStep == Feature::WizardStep::generate) onward = &review->doneButton();
    // A hidden or disabled button is passed over. A later change of canProceedFromSourceImage
    // brings another try.
    if (onward->isVisible() && onward->isEnabled()) onward->setFocus(Qt::OtherFocusReason);
}

void InpaintingWizardView::requestClose(std::function<void()> close) {
    // While the alert is open a further request is dropped, along with its callback, so alerts do
    // not pile up.
    if (shownAlert(closeConfirmation_)) return;
    const Feature::State* state = store_.state();
    // With no state there is no mask to lose, so closing goes ahead without a question.
    if (!state || !state->hasMaskChanges()) {
        close();
        return;
    }
    closeConfirmation_ = askToConfirm(this, QStringLiteral("Discard Your Mask?"),
                                      QStringLiteral("Closing the wizard throws away the mask you painted. "
                                                     "Click Done on the last step to use it."),
                                      QStringLiteral("Discard"), std::move(close));
}

void InpaintingWizardView::showPage(Feature::WizardStep step) {
    header_->setCurrentStep(step);
    // A new page each time: each starts from the state as it is (the drop zone unlit).
    if (page_) {
        // Hidden at once because deleteLater waits for the event loop. Deleting directly could
        // destroy a page whose own handler is still on the call stack.
        page_->hide();
        page_->deleteLater();
    }
    switch (step) {
        case Feature::WizardStep::sourceImage: page_ = new SourceImageStepView(store_); break;
        case Feature::WizardStep::paintMask: page_ = new MaskPaintingStepView(store_); break;
        case Feature::WizardStep::generate: page_ = new GenerateStepView(store_); break;
    }
    // Adding the page makes pageArea_ its parent and thereby its owner.
    pageArea_->layout()->addWidget(page_);
}

QMessageBox* InpaintingWizardView::closeConfirmation() const { return shownAlert(closeConfirmation_); }

}  // namespace quorvane
