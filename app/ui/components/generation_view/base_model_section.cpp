/*
 * Carries one yes-or-no value between the store and a switch. The binding reads whether the
 * selected model is a base model and hands that to render; a flip by the user goes the other way
 * as BaseModelToggled, after which the state is read again and rendered. Each change thus ends
 * with the switch at the store's value.
 */
#include "app/ui/components/generation_view/base_model_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/ui/look/styled_label.h"
#include "app/ui/look/toggle_switch.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

BaseModelSection::BaseModelSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      switch_(new look::ToggleSwitch) {
    const QString title = QStringLiteral("Use Base model (higher quality)");
    switch_->setObjectName(QStringLiteral("baseModelSwitch"));
    switch_->setAccessibleName(title);
    auto* label = look::styledLabel(title, TextStyle::body);
    label->setBuddy(switch_);

    auto* toggleRow = new QHBoxLayout;
    toggleRow->setSpacing(8);
    toggleRow->addWidget(switch_);
    toggleRow->addWidget(label);
    toggleRow->addStretch(1);

    auto* note = look::styledLabel(
        QStringLiteral("Slower, but better detail. Sets recommended settings once (you can still tweak them)."),
        TextStyle::caption2, SemanticColor::secondary);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addLayout(toggleRow);
    layout->addWidget(note);

    isBase_ = store_.bind([](const State& state) { return state.selectedModel.isBase(); },
                          [this](bool isBase) { render(isBase); },
                          [](bool isOn) { return Action(GenerationFeature::BaseModelToggled{isOn}); });
    connect(switch_, &look::ToggleSwitch::toggled, this, [this](bool isOn) {
        // If the switch is turned on and the state still says false, the binding may have no
        // change to report, so the render call below is what turns the switch back.
        isBase_.set(isOn);
        // The switch shows the state, whatever the reducer made of the change.
        render(store_.state()->selectedModel.isBase());
    });
}

void BaseModelSection::render(bool isBase) {
    // Without the blocker, a value shown from the state would come back through toggled and be
    // sent as if the user had flipped the switch.
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(isBase);
}

}  // namespace quorvane
