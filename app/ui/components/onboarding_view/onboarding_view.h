#pragma once
// The first-run walk-through: welcome, choice of the Turbo model (8-bit or full)
// and a summary with tips. Its page and the chosen model live in the view alone;
// it reports the model each time "Get Started" is clicked and nothing else (it
// neither closes itself nor hears of being closed: that is its presenter's).

#include <QWidget>

#include <cstdint>
#include <functional>

#include "core/models/model_variant.h"

class QPushButton;
class QStackedWidget;

namespace quorvane {

class ModelSelectionStep;
class PageIndicator;
class ReadyStep;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    using OnComplete = std::function<void(ModelVariant)>;
    using PhysicalMemory = std::function<std::uint64_t()>;

    /// `physicalMemory` is asked each time the model page is shown (the machine's own by default).
    explicit OnboardingView(OnComplete onComplete, PhysicalMemory physicalMemory = {}, QWidget* parent = nullptr);

    int currentStep() const { return currentStep_; }
    ModelVariant selectedModel() const { return selectedModel_; }

    QSize sizeHint() const override { return {600, 600}; }

private:
    void showStep(int step);
    void selectModel(ModelVariant model);

    OnComplete onComplete_;
    PhysicalMemory physicalMemory_;
    int currentStep_ = 0;
    ModelVariant selectedModel_ = ModelVariant::quantized8bit;

    QStackedWidget* pages_;
    ModelSelectionStep* modelStep_;
    ReadyStep* readyStep_;
    QPushButton* back_;
    QPushButton* next_;
    PageIndicator* indicator_;
};

}  // namespace quorvane
