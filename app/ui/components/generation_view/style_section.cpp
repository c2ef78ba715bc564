/*
 * Shows the selected style and offers a menu for choosing another, with buttons to clear the
 * choice and to manage styles. The constructor builds the widgets once, then observes the
 * selection, the available styles and their categories as one value. A change to them leads to
 * render, which updates the texts and rebuilds the menu. Clicks only send actions, so the display
 * changes when the state does.
 */
#include "app/ui/components/generation_view/style_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/look/icons.h"
#include "app/ui/look/line_limited_label.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/symbol_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr int descriptionLines = 2;

QString qt(const std::string& text) { return QString::fromStdString(text); }

/// A text from the state as a menu shows it: "&" is a literal ampersand, not a mnemonic.
QString menuText(const std::string& text) { return qt(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// Used to size symbols to the text beside them, so they follow the font of the given style.
int lineHeight(TextStyle style) { return QFontMetrics(look::font(style)).height(); }

}  // namespace

StyleSection::StyleSection(GenerationViewStore store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
    description_ = new look::LineLimitedLabel(descriptionLines);
    description_->setObjectName(QStringLiteral("styleDescription"));
    look::setTextStyle(*description_, TextStyle::caption);
    look::setTextColor(*description_, SemanticColor::secondary);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The make functions also set the member pointers that render uses, so they have to run before
    // the observation below.
    layout->addWidget(makeHeader());
    layout->addWidget(makeMenuButton());
    layout->addWidget(description_);
    layout->addWidget(makeTipRow());

    // The three parts are observed together because the menu depends on all of them: the selection
    // places the checkmark, and the styles and categories make up the submenus.
    shown_ = store_.observe(
        [](const State& state) {
            return Shown{state.selectedLora, state.availableLoras, state.loraCategories};
        },
        [this](const Shown& shown) { render(shown); });
}

QWidget* StyleSection::makeHeader() {
    gear_ = new QPushButton;
    gear_->setObjectName(QStringLiteral("manageStylesButton"));
    look::setButtonStyle(*gear_, look::ButtonStyle::plain);
    const int symbol = lineHeight(TextStyle::caption);
    gear_->setIcon(look::icon(QStringLiteral("gear"), SemanticColor::secondary));
    gear_->setIconSize(QSize(symbol, symbol));
    gear_->setToolTip(QStringLiteral("Manage Styles"));
    gear_->setAccessibleName(QStringLiteral("Manage Styles"));
    gear_->setCursor(Qt::PointingHandCursor);
    connect(gear_, &QPushButton::clicked, this,
            [this] { store_.send(Action(GenerationFeature::ManageStylesTapped{})); });

    clear_ = new QPushButton(QStringLiteral("Clear"));
    clear_->setObjectName(QStringLiteral("clearStyleButton"));
    look::setButtonStyle(*clear_, look::ButtonStyle::plain);
    look::setTextStyle(*clear_, TextStyle::caption);
    // The application's style sheet colours button text; the accent needs its own rule.
    clear_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(look::css(SemanticColor::accent)));
    clear_->setCursor(Qt::PointingHandCursor);
    connect(clear_, &QPushButton::clicked, this, [this] { store_.send(Action(GenerationFeature::ClearLora{})); });

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(
        new look::SymbolLabel(QStringLiteral("paintbrush.pointed"), QStringLiteral("Style"), TextStyle::headline));
    row->addStretch(1);
    row->addWidget(gear_);
    row->addWidget(clear_);
    return header;
}

// The button has no text of its own. Its caption and chevron are child labels in a layout, which
// allows the name on the left and the symbol on the right.
QWidget* StyleSection::makeMenuButton() {
    menuButton_ = new QPushButton;
    menuButton_->setObjectName(QStringLiteral("styleMenuButton"));
    menuButton_->setAccessibleName(QStringLiteral("Style"));
    menuButton_->setCursor(Qt::PointingHandCursor);
    // The rules name the button by its id, so they do not spread to other buttons. The built-in
    // menu indicator is removed because the chevron label takes its place.
    menuButton_->setStyleSheet(
        QStringLiteral("QPushButton#styleMenuButton { background: %1; border: 1px solid %2; border-radius: 6px; "
                       "padding: 8px; text-align: left; }"
                       "QPushButton#styleMenuButton::menu-indicator { image: none; width: 0; }")
            .arg(look::css(SemanticColor::controlBackground), look::css(SemanticColor::separator, 1.3)));

    menuLabel_ = new QLabel;
    menuLabel_->setObjectName(QStringLiteral("styleMenuLabel"));
    // A style name that contains markup is shown literally instead of being rendered as rich text.
    menuLabel_->setTextFormat(Qt::PlainText);
    auto* chevron = new QLabel;
    look::setSymbol(*chevron, QStringLiteral("chevron.up.chevron.down"), lineHeight(TextStyle::caption),
                    SemanticColor::secondary);
    auto* row = new QHBoxLayout(menuButton_);
    row->setContentsMargins(8, 8, 8, 8);
    row->addWidget(menuLabel_);
    row->addStretch(1);
    row->addWidget(chevron);
    // A push button takes its size hint from its own text and icon, not from a layout inside it,
    // so the height is set by hand. The 18 equals the two margins of 8 plus the two border lines
    // of 1.
    menuButton_->setMinimumHeight(lineHeight(TextStyle::body) + 18);
    return menuButton_;
}

QWidget* StyleSection::makeTipRow() {
    auto* bulb = new QLabel;
    look::setSymbol(*bulb, QStringLiteral("lightbulb.min"), lineHeight(TextStyle::caption2), SemanticColor::secondary);
    tip_ = look::styledLabel(QString(), TextStyle::caption2, SemanticColor::secondary);
    tip_->setObjectName(QStringLiteral("triggerWordTip"));
    tip_->setWordWrap(true);

    tipRow_ = new QWidget;
    auto* row = new QHBoxLayout(tipRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(bulb);
    // The stretch gives the tip the rest of the row, so that it wraps at the full width left
    // beside the bulb.
    row->addWidget(tip_, 1);
    return tipRow_;
}

// Writes every part that depends on the state on each call, hidden ones included, so no text of an
// earlier selection remains.
void StyleSection::render(const Shown& shown) {
    clear_->setVisible(shown.selected.has_value());

    // Names from the state are shown as they are; "None" is not a fixed label.
    menuLabel_->setText(shown.selected ? qt(shown.selected->name) : QStringLiteral("None"));
    // By its own style sheet: a palette colour on a label inside a button with a
    // style sheet is taken back whenever the button is polished again (the panel
    // made anew, say), which turned "None" from grey to black.
    const SemanticColor labelColor = shown.selected ? SemanticColor::primary : SemanticColor::secondary;
    menuLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(labelColor)));

    // A new menu each time: the old one may be the sender of the action that got
    // us here, so it goes once control is back in the event loop.
    QMenu* old = menu_;
    menu_ = makeMenu(shown);
    // The button gets the new menu before the old one is scheduled for deletion. setMenu does not
    // take ownership, so the old menu would otherwise live on as a child of this widget. On the
    // first call there is none to remove.
    menuButton_->setMenu(menu_);
    if (old) old->deleteLater();

    // A description counts as soon as it is set, while the trigger word below must also be
    // non-empty. The flag guards the dereference that follows.
    const bool hasDescription = shown.selected && shown.selected->description;
    description_->setVisible(hasDescription);
    description_->setText(hasDescription ? qt(*shown.selected->description) : QString());

    const bool hasTip = shown.selected && shown.selected->triggerWord && !shown.selected->triggerWord->empty();
    tipRow_->setVisible(hasTip);
    tip_->setText(hasTip
                      ? QStringLiteral("Tip: Include \"%1\" in your prompt").arg(qt(*shown.selected->triggerWord))
                      : QString());
}

// Builds the whole menu for one state: the "None" item, a submenu for each category that has
// styles, and the item for adding a file. The actions belong to their menus, so deleting the menu
// removes them and their connections.
QMenu* StyleSection::makeMenu(const Shown& shown) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("styleMenu"));

    QAction* none = menu->addAction(QStringLiteral("None (Original look)"));
    if (!shown.selected) none->setIcon(look::icon(QStringLiteral("checkmark")));
    // Sends a selection without a style, whereas the Clear button has its own ClearLora action.
    connect(none, &QAction::triggered, this,
            [this] { store_.send(Action(GenerationFeature::LoraSelected{std::nullopt})); });

    if (!shown.styles.empty()) {
        menu->addSeparator();
        // Submenus follow the order of the categories, and styles keep their order within each. A
        // style whose category id matches no listed category gets no item.
        for (const LoRACategory& category : shown.categories) {
            // The pointers refer to entries inside shown and are valid only during this call.
            std::vector<const LoRAEntry*> entries;
            for (const LoRAEntry& entry : shown.styles) {
                if (entry.category == category.id) entries.push_back(&entry);
            }
            // Avoids empty submenus: categories with 2, 0 and 1 styles give two submenus.
            if (entries.empty()) continue;
            QMenu* submenu = menu->addMenu(menuText(category.name));
            for (const LoRAEntry* entry : entries) submenu->addAction(styleButton(*entry, shown.selected, submenu));
        }
    }

    menu->addSeparator();
    QAction* add =
        menu->addAction(look::icon(QStringLiteral("plus.circle")), QStringLiteral("Add Style from File..."));
    connect(add, &QAction::triggered, this,
            [this] { store_.send(Action(GenerationFeature::AddStyleFromFileTapped{})); });
    return menu;
}

QAction* StyleSection::styleButton(const LoRAEntry& entry, const std::optional<LoRAEntry>& selected, QMenu* menu) {
    auto* item = new QAction(menuText(entry.name), menu);
    // Compared by id, so the checkmark stays on a style whose name or description differs from the
    // selected copy.
    if (selected && selected->id == entry.id) item->setIcon(look::icon(QStringLiteral("checkmark")));
    connect(item, &QAction::triggered, this,
            [this, entry] { store_.send(Action(GenerationFeature::LoraSelected{entry})); });
    return item;
}

}  // namespace quorvane
