/*
 * Ties a step slider, a quality word and a step count to the store through one binding of model
 * and steps. A state change reaches render, which updates the help text, the word, the slider's
 * range and position, and the count. A slider move sets the binding, which turns the value into a
 * StepsChanged action. render blocks the slider's signals, so showing a state sends no action.
 */
#include "app/ui/components/generation_view/quality_section.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr int turboMaximumSteps = 12;
constexpr int baseMaximumSteps = 50;

QString helpText(ModelVariant model) {
    return model.isBase()
               ? QStringLiteral(
                     "Base model works best with more steps and guidance. Recommended: 50 steps, guidance 4.")
               : QStringLiteral(
                     "9 steps is recommended for best results. More steps may improve details slightly but takes "
                     "longer.");
}

}  // namespace

QString QualitySection::qualityLabel(ModelVariant model, std::int64_t steps) {
    // Checked first: for a base model the step count plays no part. For the others, 0 or a
    // negative count ends at the last line, just as 11 does.
    if (model.isBase()) return QStringLiteral("Base model");
    if (steps >= 1 && steps <= 6) return QStringLiteral("Fast");
    if (steps >= 7 && steps <= 10) return QStringLiteral("Recommended");
    return QStringLiteral("Extra Quality");
}

QualitySection::QualitySection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      quality_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)),
      slider_(new QSlider(Qt::Horizontal)),
      count_(look::styledLabel(QString(), TextStyle::caption2, SemanticColor::secondary)) {
    quality_->setObjectName(QStringLiteral("qualityLabel"));
    count_->setObjectName(QStringLiteral("stepCount"));
    // Created here and not in the initializer list because it takes quality_, already set up, as
    // its trailing widget. The help text is a starting value that render replaces when the model
    // calls for the other one.
    title_ = new SectionTitleRow(QStringLiteral("Quality"), helpText(ModelVariant::quantized8bit), quality_);

    slider_->setObjectName(QStringLiteral("stepsSlider"));
    slider_->setAccessibleName(QStringLiteral("Quality"));
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    slider_->setTickPosition(QSlider::NoTicks);
    // Keeps a wheel turn meant for scrolling from changing the steps while the slider has no
    // focus.
    look::wheelOnlyWhenFocused(*slider_);

    auto* sliderRow = new QHBoxLayout;
    sliderRow->setSpacing(8);
    sliderRow->addWidget(
        look::styledLabel(QStringLiteral("Faster"), TextStyle::caption2, SemanticColor::secondary));
    sliderRow->addWidget(slider_, 1);
    sliderRow->addWidget(
        look::styledLabel(QStringLiteral("Better"), TextStyle::caption2, SemanticColor::secondary));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(title_);
    layout->addLayout(sliderRow);
    layout->addWidget(count_);

    shown_ = store_.bind(
        [](const State& state) {
            return Shown{state.selectedModel, state.steps};
        },
        [this](const Shown& shown) { render(shown); },
        [](const Shown& shown) { return Action(GenerationFeature::StepsChanged{shown.steps}); });
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        // The model only completes the value to be set; the action built from it carries the steps
        // alone.
        shown_.set(Shown{store_.state()->selectedModel, value});
    });
}

void QualitySection::render(const Shown& shown) {
    const bool isBase = shown.model.isBase();
    title_->setHelpText(helpText(shown.model));
    quality_->setText(qualityLabel(shown.model, shown.steps));

    // setRange can move the value by itself. Going from a base model at 50 to a maximum of 12
    // would emit valueChanged with 12 and overwrite the steps in the state.
    const QSignalBlocker blocker(slider_);
    slider_->setRange(1, isBase ? baseMaximumSteps : turboMaximumSteps);
    // A count outside the range stands at the nearer end until the slider moves.
    slider_->setValue(static_cast<int>(std::clamp<std::int64_t>(shown.steps, 1, slider_->maximum())));
    count_->setText(QStringLiteral("%1 steps").arg(shown.steps));
}

}  // namespace quorvane
