/*
 * Builds the prompt form and ties it to the store with two two-way bindings, for the editor and
 * the enhancement switch, and one observation that decides which parts are visible. The example
 * menu and "Use this" do not write to the editor; they send a prompt change, and the editor
 * follows through its binding. The make functions fill in the member pointers that the bindings
 * and render use, so the constructor calls them before it connects anything to the store.
 */
#include "app/ui/components/generation_view/prompt_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/info_button.h"
#include "app/ui/components/generation_view/preset_prompt.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/line_limited_label.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"
#include "app/ui/look/toggle_switch.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr int enhancedPromptLines = 4;

QString text(const char* fixed) { return QString::fromUtf8(fixed); }

}  // namespace

std::string PromptSection::promptFromEnhancedText(std::string_view enhanced) {
    // The size test comes first because front() and back() need a non-empty view, and because a
    // lone quote would count as both ends. A text of two quotes stays as it is, while "cat" with
    // its quotes has five characters and keeps the middle three. Of doubled quotes only the outer
    // pair goes. Working on bytes is fine here, since a straight quote is a single byte in UTF-8.
    if (enhanced.size() >= 3 && enhanced.front() == '"' && enhanced.back() == '"') {
        return std::string(enhanced.substr(1, enhanced.size() - 2));
    }
    return std::string(enhanced);
}

PromptSection::PromptSection(GenerationViewStore store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
    editor_ = new PromptTextView(text("Describe what you want to see..."));
    editor_->setMinimumHeight(80);
    editor_->setMaximumHeight(120);
    editor_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    tip_ = look::styledLabel(
        text("Tip: Be specific! \"A fluffy orange cat on a beach at sunset\" works better than just \"cat\""),
        TextStyle::caption, SemanticColor::secondary);
    tip_->setObjectName(QStringLiteral("promptTip"));
    tip_->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // These calls also create switch_, useThis_, enhancedText_ and the containers that render
    // shows and hides. They have to run before the bindings and the observation below, whose
    // callbacks use those pointers.
    layout->addWidget(makeHeader());
    layout->addWidget(editor_);
    layout->addWidget(makeEnhancementRow());
    layout->addWidget(makeEnhancedPanel());
    layout->addWidget(tip_);

    // The three functions say what to read from the state, how to show it, and which action
    // carries an edit back. The connection below feeds the user's typing into the same binding.
    prompt_ = store_.bind([](const State& state) { return state.prompt; },
                          [this](const std::string& prompt) { editor_->setText(QString::fromStdString(prompt)); },
                          [](const std::string& prompt) { return Action(GenerationFeature::PromptChanged{prompt}); });
    connect(editor_, &PromptTextView::textEdited, this,
            [this](const QString& edited) { prompt_.set(edited.toStdString()); });

    enhance_ = store_.bind([](const State& state) { return state.enhancePrompt; },
                           [this](bool on) {
                               // Without the blocker, a toggled signal from setChecked would run
                               // the handler below and send the store's own value back as if the
                               // user had changed it.
                               const QSignalBlocker blocker(switch_);
                               switch_->setChecked(on);
                           },
                           [](bool on) { return Action(GenerationFeature::EnhancePromptToggled{on}); });
    connect(switch_, &look::ToggleSwitch::toggled, this, [this](bool on) {
        // The change is sent before the state is read again below. If the user switches on and the
        // state still says false, the switch goes back to off instead of showing a setting that is
        // not in force.
        enhance_.set(on);
        // The switch shows the state, whatever the reducer made of the change.
        const QSignalBlocker blocker(switch_);
        switch_->setChecked(store_.state()->enhancePrompt);
    });

    shown_ = store_.observe(
        [](const State& state) {
            // The three values travel together because the visibility of the enhanced panel
            // depends on all of them.
            return Shown{state.promptEnhancementEnabled, state.enhancePrompt, state.enhancedPromptPreview};
        },
        [this](const Shown& shown) { render(shown); });
}

// Fills the menu once from the fixed table, with one submenu per category. The section owns the
// menu as its parent; setMenu on the button does not take ownership.
QWidget* PromptSection::makeHeader() {
    auto* title = look::styledLabel(text("What do you want to create?"), TextStyle::headline);

    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("examplesMenu"));
    for (const std::string& category : PresetPrompt::categories()) {
        QMenu* submenu = menu_->addMenu(QString::fromStdString(category));
        for (const PresetPrompt& preset : PresetPrompt::presets(category)) {
            QAction* item = submenu->addAction(QString::fromStdString(preset.title));
            // The prompt is captured by copy because presets(category) returns a temporary vector,
            // which is gone once the loop ends, long before an item is chosen.
            connect(item, &QAction::triggered, this,
                    [this, prompt = preset.prompt] { store_.send(Action(GenerationFeature::PromptChanged{prompt})); });
        }
    }

    examples_ = new QToolButton;
    examples_->setObjectName(QStringLiteral("examplesButton"));
    examples_->setText(text("Try an example"));
    examples_->setIcon(look::icon(QStringLiteral("sparkles"), SemanticColor::accent));
    examples_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // With InstantPopup a press opens the menu at once, so the button needs no clicked handler of
    // its own.
    examples_->setPopupMode(QToolButton::InstantPopup);
    examples_->setAutoRaise(true);
    examples_->setMenu(menu_);
    examples_->setCursor(Qt::PointingHandCursor);
    look::setTextStyle(*examples_, TextStyle::subheadline);
    look::setTextColor(*examples_, SemanticColor::accent);
    // Hides the small arrow that Qt draws on a tool button with a menu, leaving just the icon and
    // the text.
    examples_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px 2px; }"
                       "QToolButton::menu-indicator { image: none; width: 0; }"));
    examples_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // In the Tab order (Space opens the menu), with the ring the other controls show.
    examples_->setFocusPolicy(Qt::TabFocus);
    look::addFocusRing(*examples_, 4);

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title);
    row->addStretch(1);
    row->addWidget(examples_);
    return header;
}

// Puts the switch, its label and the info button into one container, so render can hide them all
// with a single call. The container gets its parent when the constructor adds it to the layout.
QWidget* PromptSection::makeEnhancementRow() {
    switch_ = new look::ToggleSwitch;
    switch_->setObjectName(QStringLiteral("enhanceSwitch"));
    // The visible label is a separate widget, so the switch needs the same text as its own
    // accessible name.
    switch_->setAccessibleName(text("Enhance prompt with AI"));

    auto* wand = new QLabel;
    look::setSymbol(*wand, QStringLiteral("wand.and.stars"), fontMetrics().height(), SemanticColor::accent);
    auto* label = look::styledLabel(text("Enhance prompt with AI"), TextStyle::subheadline);
    auto* badge = look::styledLabel(text("EXPERIMENTAL"), TextStyle::caption2, QFont::DemiBold, SemanticColor::white);
    badge->setObjectName(QStringLiteral("experimentalBadge"));
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 3px; padding: 1px 4px; }")
                             .arg(look::css(SemanticColor::orange)));

    info_ =
        new InfoButton(text("AI will expand your prompt into a more detailed description optimized for image "
                            "generation. Your original intent is preserved."));

    enhancementRow_ = new QWidget;
    enhancementRow_->setObjectName(QStringLiteral("enhancementRow"));
    auto* row = new QHBoxLayout(enhancementRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(switch_);
    // A nested layout keeps symbol, label and badge 4 pixels apart, while the outer row leaves 8
    // around the group.
    auto* labelRow = new QHBoxLayout;
    labelRow->setSpacing(4);
    labelRow->addWidget(wand);
    labelRow->addWidget(label);
    labelRow->addWidget(badge);
    row->addLayout(labelRow);
    row->addWidget(info_);
    row->addStretch(1);
    return enhancementRow_;
}

// Builds the caption row and the boxed text inside panel_, which render shows or hides as a whole.
// The text label starts empty and is filled by render.
QWidget* PromptSection::makeEnhancedPanel() {
    auto* caption = look::styledLabel(text("Enhanced to:"), TextStyle::caption, SemanticColor::secondary);

    useThis_ = new QPushButton(look::icon(QStringLiteral("doc.on.clipboard"), SemanticColor::accent), text("Use this"));
    useThis_->setObjectName(QStringLiteral("useThisButton"));
    look::setButtonStyle(*useThis_, look::ButtonStyle::borderless);
    look::setTextStyle(*useThis_, TextStyle::caption);
    // The icon is made as high as a line of the caption font, so it follows the text size instead
    // of a fixed pixel value.
    const int symbol = QFontMetrics(look::font(TextStyle::caption)).height();
    useThis_->setIconSize(QSize(symbol, symbol));
    useThis_->setToolTip(text("Copy enhanced prompt to input and disable enhancement"));
    useThis_->setCursor(Qt::PointingHandCursor);
    connect(useThis_, &QPushButton::clicked, this, &PromptSection::useEnhancedPrompt);

    auto* captionRow = new QHBoxLayout;
    captionRow->setContentsMargins(0, 0, 0, 0);
    captionRow->addWidget(caption);
    captionRow->addStretch(1);
    captionRow->addWidget(useThis_);

    enhancedText_ = new look::LineLimitedLabel(enhancedPromptLines);
    enhancedText_->setObjectName(QStringLiteral("enhancedPrompt"));
    look::setTextStyle(*enhancedText_, TextStyle::caption);
    look::setTextColor(*enhancedText_, SemanticColor::secondary);
    auto* box = new look::RoundedBox(look::color(SemanticColor::controlBackground), 6);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    boxLayout->addWidget(enhancedText_);

    panel_ = new QWidget;
    panel_->setObjectName(QStringLiteral("enhancedPanel"));
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addLayout(captionRow);
    column->addWidget(box);
    return panel_;
}

void PromptSection::render(const Shown& shown) {
    enhancementRow_->setVisible(shown.enhancementAllowed);
    // The last operand tests whether an enhanced prompt is present, not whether it has text: an
    // empty string still opens the panel. Since showPanel implies presence, the dereference below
    // is valid, and a hidden panel has its text cleared.
    const bool showPanel = shown.enhancementAllowed && shown.enhancePrompt && shown.enhancedPrompt;
    panel_->setVisible(showPanel);
    enhancedText_->setText(showPanel ? QString::fromStdString(*shown.enhancedPrompt) : QString());
    // The tip depends on the enhancement value alone, not on whether the settings allow
    // enhancement.
    tip_->setVisible(!shown.enhancePrompt);
}

// Takes over the enhanced prompt with two actions: the first replaces the prompt, without its
// enclosing quotes, and the second turns enhancement off so that the adopted text is not marked
// for another expansion. The preview is copied out of the state before the first send, and the
// state is not read after it. With no state or no preview, nothing is sent.
void PromptSection::useEnhancedPrompt() {
    const State* state = store_.state();
    if (!state || !state->enhancedPromptPreview) return;
    store_.send(Action(GenerationFeature::PromptChanged{promptFromEnhancedText(*state->enhancedPromptPreview)}));
    store_.send(Action(GenerationFeature::EnhancePromptToggled{false}));
}

}  // namespace quorvane
