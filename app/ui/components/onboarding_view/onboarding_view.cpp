/*
 * Runs the onboarding pages in one stack above a shared footer. Both footer buttons go through
 * showStep, which clamps the page number, refreshes the page about to appear and then moves the
 * stack, the buttons and the dots together. A click on a model card comes back through
 * selectModel, which stores the choice in the view; the last page is given that choice when it is
 * reached, and its button hands the stored value to the completion callback.
 */
#include "app/ui/components/onboarding_view/onboarding_view.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/ui/components/onboarding_view/model_selection_step.h"
#include "app/ui/components/onboarding_view/page_indicator.h"
#include "app/ui/components/onboarding_view/ready_step.h"
#include "app/ui/components/onboarding_view/welcome_step.h"
#include "app/ui/look/theme.h"
#include "core/utils/system_info.h"
#include "kit/hub/hub_api.h"

namespace quorvane {

namespace {

constexpr int pageCount = 3;

QPushButton* footerButton(const QString& text, look::ButtonStyle style) {
    auto* button = new QPushButton(text);
    look::setButtonStyle(*button, style);
    button->setMinimumWidth(84);
    // Hidden buttons keep their place, so the page dots stay centred.
    QSizePolicy policy = button->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
    return button;
}

}  // namespace

// An empty `physicalMemory` is replaced by the machine's own figure here, so showStep can call it
// unchecked. An empty `onComplete` is allowed: the click then does nothing.
OnboardingView::OnboardingView(OnComplete onComplete, PhysicalMemory physicalMemory, QWidget* parent)
    : QWidget(parent),
      onComplete_(std::move(onComplete)),
      physicalMemory_(physicalMemory ? std::move(physicalMemory) : PhysicalMemory(&SystemInfo::physicalMemory)),
      pages_(new QStackedWidget),
      modelStep_(new ModelSelectionStep([this](ModelVariant model) { selectModel(model); })),
      readyStep_(new ReadyStep([this] {
          if (onComplete_) onComplete_(selectedModel_);
      })),
      back_(footerButton(QStringLiteral("Back"), look::ButtonStyle::bordered)),
      next_(footerButton(QStringLiteral("Next"), look::ButtonStyle::prominent)),
      indicator_(new PageIndicator(pageCount)) {
    setMinimumSize(500, 550);
    setMaximumSize(700, 700);
    setAutoFillBackground(true);

    // The order of these calls gives the pages the indexes 0, 1 and 2 that showStep tests for, and
    // their number must agree with pageCount.
    pages_->addWidget(new WelcomeStep);
    pages_->addWidget(modelStep_);
    pages_->addWidget(readyStep_);

    connect(back_, &QPushButton::clicked, this, [this] { showStep(currentStep_ - 1); });
    connect(next_, &QPushButton::clicked, this, [this] { showStep(currentStep_ + 1); });

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 16);
    footer->addWidget(back_);
    footer->addStretch(1);
    footer->addWidget(indicator_);
    footer->addStretch(1);
    footer->addWidget(next_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pages_, 1);
    column->addLayout(footer);

    // Comes last because it touches the pages, both buttons and the dots; it also hides "Back" for
    // the first page.
    showStep(0);
}

void OnboardingView::showStep(int step) {
    // With three pages the range is 0 to 2: a request for -1 stays at 0 and one for 3 stays at 2.
    currentStep_ = std::clamp(step, 0, pageCount - 1);
    // Each page shows what holds when it is reached: the memory figure now, the choice made so far.
    if (currentStep_ == 1) {
        modelStep_->setPhysicalMemory(physicalMemory_());
        // The hub cache the models go to (HF_HUB_CACHE, HF_HOME or the default), as Storage shows it.
        modelStep_->setModelFolder(QString::fromStdString(kit::hub::hubCacheDirectory().string()));
    }
    if (currentStep_ == 2) readyStep_->setSelectedModel(selectedModel_);
    pages_->setCurrentIndex(currentStep_);
    back_->setVisible(currentStep_ >= 1);
    next_->setVisible(currentStep_ <= 1);
    indicator_->setCurrentPage(currentStep_);
}

void OnboardingView::selectModel(ModelVariant model) {
    selectedModel_ = model;
    modelStep_->setSelectedModel(model);
}

}  // namespace quorvane
