/*
 * Shows Back, a caption and Next for the current step, and turns clicks into store actions. The
 * step never changes here: the store's state does, the observation reduces it to a step and a
 * flag, and render applies those to the three widgets. The observation is set up after the layout,
 * since render needs its widgets in place.
 */
#include "app/ui/components/inpainting_wizard_view/wizard_navigation_footer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/ui/components/inpainting_wizard_view/wizard_step_text.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

/// What the footer shows: the step and whether it may go on.
struct WizardNavigationFooter::Shown {
    Feature::WizardStep step;
    bool canGoNext;
    // Compares the step and the flag, the two things render depends on.
    bool operator==(const Shown&) const = default;
};

WizardNavigationFooter::WizardNavigationFooter(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      back_(new QPushButton(look::icon(QStringLiteral("arrow.left")), QStringLiteral("Back"))),
      caption_(look::styledLabel({}, look::TextStyle::caption, look::SemanticColor::secondary)),
      next_(new QPushButton(look::icon(QStringLiteral("arrow.right"), look::SemanticColor::white),
                            QStringLiteral("Next"))) {
    look::setButtonStyle(*back_, look::ButtonStyle::bordered);
    look::setButtonStyle(*next_, look::ButtonStyle::prominent);
    // Mirrors only this button's own icon and text; the footer row keeps its order.
    next_->setLayoutDirection(Qt::RightToLeft);  // the arrow after the word
    connect(back_, &QPushButton::clicked, this, [this] { store_.send(Feature::PreviousStepTapped{}); });
    connect(next_, &QPushButton::clicked, this, [this] { store_.send(Feature::NextStepTapped{}); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(back_);
    row->addStretch(1);
    row->addWidget(caption_);
    row->addStretch(1);
    row->addWidget(next_);

    // observation_ is declared after store_ and the widget pointers, so it is the first of them to
    // be destroyed.
    observation_ = store_.observe(
        [](const Feature::State& state) {
            // Next goes on from the first step once its picture is prepared, from the
            // mask step once a mask exists; the last step has no Next.
            const bool canGoNext = state.currentStep == Feature::WizardStep::sourceImage
                                       ? state.canProceedFromSourceImage()
                                       : state.maskImageCG.has_value();
            // The mask test also runs on the last step, where it has no visible effect because
            // render hides Next there.
            return Shown{state.currentStep, canGoNext};
        },
        [this](const Shown& shown) { render(shown); });
}

void WizardNavigationFooter::render(const Shown& shown) {
    // Both blockers hold until render returns, so updating the buttons cannot emit their signals
    // and send an action back to the store.
    const QSignalBlocker blockBack(back_);
    const QSignalBlocker blockNext(next_);
    // The first step has nothing before it; Back is disabled rather than hidden, so the row does
    // not shift.
    back_->setEnabled(shown.step != Feature::WizardStep::sourceImage);
    caption_->setText(wizardStepDescription(shown.step));
    next_->setVisible(shown.step != Feature::WizardStep::generate);
    next_->setEnabled(shown.canGoNext);
}

}  // namespace quorvane
