/*
 * Lets the user choose between the 8-bit and the full variant inside the selected model family.
 * makeFamily builds one complete set of widgets per family, and render shows the set the model
 * belongs to and updates only that one. A click goes out through the model_ binding, and the
 * selection is drawn from the model in the state, which stays the one source of what is selected.
 */
#include "app/ui/components/generation_view/model_section.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/segmented_control.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

QString ModelSection::modelDescription(ModelVariant model) {
    // There is no default case, so a compiler can point out a variant added without a text; the
    // empty string after the switch covers values outside these four.
    switch (model) {
        case ModelVariant::full: return QStringLiteral("Higher quality, requires more memory");
        case ModelVariant::quantized8bit: return QStringLiteral("Faster, works on most computers");
        case ModelVariant::baseFull: return QStringLiteral("Highest quality, slower and uses more memory");
        case ModelVariant::baseQuantized8bit: return QStringLiteral("Higher quality, faster, works on most computers");
    }
    return {};
}

ModelSection::ModelSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      turbo_(makeFamily(
          QStringLiteral("Model"),
          QStringLiteral("8-bit is recommended for most users. Full model may produce slightly better results but "
                         "needs more memory."),
          ModelVariant::quantized8bit, ModelVariant::full)),
      base_(makeFamily(
          QStringLiteral("Base model"),
          QStringLiteral("8-bit is recommended for most users. Full model produces the best quality but needs more "
                         "memory."),
          ModelVariant::baseQuantized8bit, ModelVariant::baseFull)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(turbo_.content);
    layout->addWidget(base_.content);

    // The binding joins three parts: how the model is read from the state, what to do with a new
    // value, and which action a choice becomes.
    model_ = store_.bind([](const State& state) { return state.selectedModel; },
                         [this](ModelVariant model) { render(model); },
                         [](ModelVariant model) { return Action(GenerationFeature::ModelSelected{model}); });
}

// Runs from the initializer list, before model_ is assigned. The click handler touches model_ only
// when a segment is activated, and it captures the two variants by value because the parameters
// are gone by then.
ModelSection::Family ModelSection::makeFamily(const QString& title, const QString& help, ModelVariant quantized,
                                              ModelVariant full) {
    Family family{.quantized = quantized, .full = full};
    family.title = new SectionTitleRow(title, help);
    family.segments =
        new look::SegmentedControl({QStringLiteral("8-bit (Recommended)"), QStringLiteral("Full")});
    family.segments->setAccessibleName(title);
    family.description = look::styledLabel(QString(), TextStyle::caption2, SemanticColor::secondary);
    family.description->setObjectName(QStringLiteral("modelDescription"));

    family.content = new QWidget;
    auto* stack = new QVBoxLayout(family.content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->addWidget(family.title);
    stack->addWidget(family.segments);
    stack->addWidget(family.description);

    // The segments name the variant; the state decides what is selected.
    connect(family.segments, &look::SegmentedControl::activated, this,
            [this, quantized, full](int index) { model_.set(index == 0 ? quantized : full); });
    return family;
}

const ModelSection::Family& ModelSection::shownFamily() const {
    // Asks the state, not the widgets' visibility, so the accessors below find the right family
    // even while the whole section is hidden.
    return store_.state()->selectedModel.isBase() ? base_ : turbo_;
}

SectionTitleRow* ModelSection::titleRow() const { return shownFamily().title; }
look::SegmentedControl* ModelSection::segments() const { return shownFamily().segments; }
QLabel* ModelSection::description() const { return shownFamily().description; }

void ModelSection::render(ModelVariant model) {
    const bool isBase = model.isBase();
    turbo_.content->setVisible(!isBase);
    base_.content->setVisible(isBase);
    Family& family = isBase ? base_ : turbo_;
    // Position 0 is the 8-bit segment and 1 the full one, matching the order of the titles in
    // makeFamily and the index test in its click handler: baseFull in the base family gives 1. A
    // model that is neither of the family's two gives -1.
    family.segments->setSelectedIndex(model == family.quantized ? 0 : model == family.full ? 1 : -1);
    family.description->setText(modelDescription(model));
}

}  // namespace quorvane
