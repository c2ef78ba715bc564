/*
 * Folds the advanced sections of the form under a clickable header. The sections are all created
 * up front on the same store and stay alive while hidden; only their visibility changes. A click
 * on the header sends an action and alters nothing here, and render sets the arrow, the content
 * and the two conditional sections from the state.
 */
#include "app/ui/components/generation_view/more_options_group.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/base_model_section.h"
#include "app/ui/components/generation_view/enhancement_detail_section.h"
#include "app/ui/components/generation_view/model_section.h"
#include "app/ui/components/generation_view/prompt_strength_section.h"
#include "app/ui/components/generation_view/quality_section.h"
#include "app/ui/components/generation_view/seed_section.h"
#include "app/ui/look/symbol_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using State = GenerationFeature::State;

MoreOptionsGroup::MoreOptionsGroup(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      header_(new QPushButton),
      arrow_(new QToolButton),
      content_(new QWidget),
      baseModel_(new BaseModelSection(store_)),
      model_(new ModelSection(store_)),
      quality_(new QualitySection(store_)),
      promptStrength_(new PromptStrengthSection(store_)),
      seed_(new SeedSection(store_)),
      enhancementDetail_(new EnhancementDetailSection(store_)) {
    const QString title = QStringLiteral("More options");
    header_->setObjectName(QStringLiteral("moreOptionsHeader"));
    // The button has no text of its own, as a child label draws the title, so a screen reader
    // needs the name set here.
    header_->setAccessibleName(title);
    look::setButtonStyle(*header_, look::ButtonStyle::plain);
    header_->setCursor(Qt::PointingHandCursor);
    // The arrow only shows the state; clicks on it reach the header.
    arrow_->setAutoRaise(true);
    arrow_->setAttribute(Qt::WA_TransparentForMouseEvents);
    arrow_->setFocusPolicy(Qt::NoFocus);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(4);
    headerRow->addWidget(arrow_);
    headerRow->addWidget(
        new look::SymbolLabel(QStringLiteral("slider.horizontal.3"), title, look::TextStyle::headline));
    headerRow->addStretch(1);
    // A push button's size hint ignores a layout placed inside it, so the height is taken from the
    // row, once its widgets are in.
    header_->setMinimumHeight(header_->layout()->sizeHint().height());
    connect(header_, &QPushButton::clicked, this,
            [this] { store_.send(GenerationFeature::Action(GenerationFeature::ToggleAdvancedSettings{})); });

    auto* sections = new QVBoxLayout(content_);
    // The gap under the header is a margin inside the content, so it vanishes when the content is
    // hidden.
    sections->setContentsMargins(0, 12, 0, 0);
    sections->setSpacing(16);
    // The list type is spelled out because the sections have different pointer types and none
    // could be deduced. The order here is the order on screen.
    for (QWidget* section :
         std::initializer_list<QWidget*>{baseModel_, model_, quality_, promptStrength_, seed_, enhancementDetail_}) {
        sections->addWidget(section);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    layout->addWidget(content_);

    shown_ = store_.observe(
        [](const State& state) {
            return Shown{state.showAdvancedSettings, state.selectedModel.isBase(), state.enhancePrompt};
        },
        [this](const Shown& shown) { render(shown); });
}

void MoreOptionsGroup::render(const Shown& shown) {
    arrow_->setArrowType(shown.expanded ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(shown.expanded);
    // Set even while the content is closed: a section marked visible inside hidden content appears
    // only once the content is opened.
    promptStrength_->setVisible(shown.isBase);
    enhancementDetail_->setVisible(shown.enhancePrompt);
}

}  // namespace quorvane
