/*
 * Translates between the guidance scale in the store, a float, and a slider that only knows whole
 * positions, two per unit. State flows through the binding to the value label and the slider; a
 * slider move flows back as a new guidance value. The label shows the stored value itself, even
 * where the slider can only come close to it.
 */
#include "app/ui/components/generation_view/prompt_strength_section.h"

#include <algorithm>
#include <cmath>

#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

/// The slider moves in half steps from 0 to 10.
constexpr int notchesPerUnit = 2;
// Together with notchesPerUnit this gives the slider positions 0 to 20.
constexpr int maximumGuidance = 10;

}  // namespace

std::string PromptStrengthSection::guidanceText(float guidanceScale) {
    return fmt::format("{:.1f}", static_cast<double>(guidanceScale));
}

// value_ is handed to the title row, so it must be declared before title_ in the class: members
// are initialised in declaration order.
PromptStrengthSection::PromptStrengthSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      value_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)),
      title_(new SectionTitleRow(
          QStringLiteral("Prompt strength"),
          QStringLiteral("Controls how strongly the image follows your prompt. Recommended: 4."), value_)),
      slider_(new QSlider(Qt::Horizontal)) {
    value_->setObjectName(QStringLiteral("guidanceValue"));
    slider_->setObjectName(QStringLiteral("guidanceSlider"));
    slider_->setAccessibleName(QStringLiteral("Prompt strength"));
    slider_->setRange(0, maximumGuidance * notchesPerUnit);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    look::wheelOnlyWhenFocused(*slider_);

    auto* note =
        look::styledLabel(QStringLiteral("Higher values follow the prompt more strictly, but can reduce realism."),
                          TextStyle::caption2, SemanticColor::secondary);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(title_);
    layout->addWidget(slider_);
    layout->addWidget(note);

    guidance_ = store_.bind([](const State& state) { return state.guidanceScale; },
                            [this](float guidance) {
                                value_->setText(QString::fromStdString(guidanceText(guidance)));
                                // Without the blocker, showing a value would change it: a guidance
                                // of 15 is clamped to position 20, and valueChanged would then
                                // send 10 back to the store.
                                const QSignalBlocker blocker(slider_);
                                // NaN and infinity become 0 here, because clamp would let NaN
                                // through and lround has no defined result for it. A guidance of
                                // 7.3 gives 14.6 and lands on position 15.
                                const double notches = std::isfinite(guidance) ? guidance * notchesPerUnit : 0.0;
                                slider_->setValue(static_cast<int>(
                                    std::lround(std::clamp(notches, 0.0, double(maximumGuidance * notchesPerUnit)))));
                            },
                            [](float guidance) { return Action(GenerationFeature::GuidanceScaleChanged{guidance}); });
    // Position 9 sends 4.5. Half steps are exact in a float, so the value returns to the same
    // position.
    connect(slider_, &QSlider::valueChanged, this,
            [this](int notches) { guidance_.set(static_cast<float>(static_cast<double>(notches) / notchesPerUnit)); });
}

}  // namespace quorvane
