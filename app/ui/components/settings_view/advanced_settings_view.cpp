/*
 * Builds the advanced settings page and keeps it in step with the settings store. Control runs in
 * a circle: a click or an edit sends an action to the store, and observations set up at the end of
 * the constructor bring the changed state back into the widgets. Only the opening of the developer
 * group bypasses the store. Handlers that write into a control block its signals, so that a
 * rendered value is not sent again as a user's change. The style rows and the edit sheet are
 * reconciled with the state rather than rebuilt, which preserves focus and a sheet already in use.
 */
#include "app/ui/components/settings_view/advanced_settings_view.h"

#include <algorithm>
#include <map>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/components/settings_view/lora_edit_sheet.h"
#include "app/ui/components/settings_view/lora_row_view.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/components/settings_view/settings_section.h"
#include "app/ui/components/settings_view/settings_texts.h"
#include "app/ui/components/settings_view/value_stepper.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"
#include "core/utils/system_info.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using F = SettingsFeature;
using State = F::State;

namespace {

// In megabytes, like the limit the stepper edits: one step up from 1024 gives 1536.
constexpr int gpuCacheStep = 512;

QLabel* symbolLabel(const QString& symbol, int size, SemanticColor tint) {
    auto* label = new QLabel;
    look::setSymbol(*label, symbol, size, tint);
    return label;
}

QPushButton* iconTextButton(const QString& text, const QString& symbol) {
    auto* button = new QPushButton(look::icon(symbol, SemanticColor::accent), text);
    return button;
}

/// A link: accent-coloured text that opens `address`; absent when no address is set.
QPushButton* linkButton(const QString& text) {
    auto* link = new QPushButton(text);
    look::setButtonStyle(*link, look::ButtonStyle::plain);
    look::setTextStyle(*link, TextStyle::caption);
    // The colour is written into the style sheet as text when the link is made.
    link->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(SemanticColor::accent)));
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip({});
    return link;
}

QLabel* caption(const QString& text) {
    auto* label = look::styledLabel(text, TextStyle::caption, SemanticColor::secondary);
    label->setWordWrap(true);
    return label;
}

// The name becomes the field's object name; QLatin1String means it has to be plain Latin-1 text.
QLineEdit* weightField(const char* name) {
    auto* field = new QLineEdit;
    field->setObjectName(QLatin1String(name));
    return field;
}

/// A model's two control-network fields under its title.
QLayout* weightFields(const QString& title, QLineEdit* repository, QLineEdit* file) {
    // Made without a parent: the caller hands it to another layout, which takes it over together
    // with the two fields.
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(look::styledLabel(title, TextStyle::subheadline, SemanticColor::secondary));
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(6);
    form->addRow(QStringLiteral("Repository"), repository);
    form->addRow(QStringLiteral("Weight File"), file);
    column->addLayout(form);
    return column;
}

}  // namespace

/// What decides the style list's form and rows.
struct AdvancedSettingsView::StyleList {
    // While this is true the spinner replaces the rest of the list and the buttons below it.
    bool loading;
    // Kept apart from `loras` because that list is empty both for a missing catalog and for one
    // without styles.
    bool hasCatalog;
    std::vector<LoRAEntry> loras;
    bool operator==(const StyleList&) const = default;
};

// Members are initialised in the order of their declaration, so the class must declare styleRows_
// before styleRowsLayout_ and styleButtons_, or the layout would be given a pointer not yet set.
// The body then runs in three stages: build the widgets, connect their signals, observe the store.
// The observations come last because their handlers use widgets from all over the page.
AdvancedSettingsView::AdvancedSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      environment_(std::move(environment)),
      memory_(look::styledLabel({}, TextStyle::body, SemanticColor::secondary)),
      modelQuality_(look::styledLabel({}, TextStyle::body, SemanticColor::secondary)),
      loadingRow_(new QWidget),
      noStyles_(look::styledLabel(QStringLiteral("No LoRAs available"), TextStyle::body, SemanticColor::secondary)),
      catalogProblem_(look::styledLabel({}, TextStyle::callout, SemanticColor::orange)),
      styleRows_(new QWidget),
      styleRowsLayout_(new QVBoxLayout(styleRows_)),
      styleButtons_(new QWidget),
      addStyle_(iconTextButton(QStringLiteral("Add LoRA"), QStringLiteral("plus"))),
      promptEnhancement_(new QCheckBox(QStringLiteral("AI Prompt Enhancement"))),
      developerToggle_(new QToolButton),
      developerOptions_(new QWidget),
      gpuCache_(look::styledLabel({}, TextStyle::body, SemanticColor::secondary)),
      gpuCacheStepper_(new ValueStepper(int(F::gpuCacheMinimum), int(F::gpuCacheMaximum), gpuCacheStep)),
      repo8bit_(weightField("controlNetRepo8bit")),
      file8bit_(weightField("controlNetFile8bit")),
      repoFull_(weightField("controlNetRepoFull")),
      fileFull_(weightField("controlNetFileFull")) {
    memory_->setObjectName(QStringLiteral("memory"));
    modelQuality_->setObjectName(QStringLiteral("modelQuality"));
    loadingRow_->setObjectName(QStringLiteral("stylesLoading"));
    noStyles_->setObjectName(QStringLiteral("noStyles"));
    catalogProblem_->setObjectName(QStringLiteral("catalogProblem"));
    catalogProblem_->setWordWrap(true);
    catalogProblem_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // its path can be copied
    // Stays hidden until the state reports a problem.
    catalogProblem_->setVisible(false);
    styleButtons_->setObjectName(QStringLiteral("styleButtons"));
    gpuCache_->setObjectName(QStringLiteral("gpuCache"));
    developerOptions_->setObjectName(QStringLiteral("developerOptions"));
    auto* column = settingsPageColumn(*this);

    // Ready banner.
    auto* ready = new QVBoxLayout;
    ready->setContentsMargins(0, 4, 0, 4);
    ready->setSpacing(8);
    auto* readyLine = new QHBoxLayout;
    readyLine->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), 20, SemanticColor::green));
    readyLine->addWidget(
        look::styledLabel(QStringLiteral("Your computer is ready"), TextStyle::headline));
    readyLine->addStretch(1);
    ready->addLayout(readyLine);
    auto* readyNote = look::styledLabel(
        QStringLiteral("Quorvane automatically uses the best settings for your computer."),
        TextStyle::callout, SemanticColor::secondary);
    readyNote->setWordWrap(true);
    ready->addWidget(readyNote);
    auto* banner = new SettingsSection;
    banner->addRow(ready);

    auto* system = new SettingsSection(QStringLiteral("System"));
    system->addRow(labelValueRow(QStringLiteral("Memory"), memory_));
    system->addRow(labelValueRow(QStringLiteral("AI Model"), modelQuality_));

    // Styles: the list in one of its three forms, then where to find more.
    auto* loadingLine = new QHBoxLayout(loadingRow_);
    loadingLine->setContentsMargins(0, 0, 0, 0);
    loadingLine->addStretch(1);
    loadingLine->addWidget(new look::ActivityIndicator);
    loadingLine->addWidget(look::styledLabel(QStringLiteral("Loading..."), TextStyle::body, SemanticColor::secondary));
    loadingLine->addStretch(1);
    styleRowsLayout_->setContentsMargins(0, 0, 0, 0);
    styleRowsLayout_->setSpacing(0);
    auto* importStyles = iconTextButton(QStringLiteral("Import"), QStringLiteral("square.and.arrow.down"));
    auto* buttonLine = new QHBoxLayout(styleButtons_);
    buttonLine->setContentsMargins(0, 0, 0, 0);
    buttonLine->addStretch(1);
    buttonLine->addWidget(addStyle_);
    buttonLine->addWidget(importStyles);
    buttonLine->addStretch(1);

    auto* hints = new QVBoxLayout;
    hints->setSpacing(4);
    // The hint symbols are sized by the height of the caption font, so they match the text beside
    // them.
    const int hintSymbol = QFontMetrics(look::font(TextStyle::caption)).height();
    // An empty address leaves its hint line out, and with both addresses empty the section gets no
    // hint row at all.
    if (!environment_.hubStylesAddress.isEmpty()) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        line->addWidget(symbolLabel(QStringLiteral("lightbulb.min"), hintSymbol, SemanticColor::yellow));
        line->addWidget(
            look::styledLabel(QStringLiteral("Find LoRA styles on"), TextStyle::caption, SemanticColor::secondary));
        auto* link = linkButton(QStringLiteral("HuggingFace"));
        link->setObjectName(QStringLiteral("hubLink"));
        connect(link, &QPushButton::clicked, this,
                [this] { environment_.openUrl(QUrl(environment_.hubStylesAddress)); });
        line->addWidget(link);
        line->addStretch(1);
        hints->addLayout(line);
    }
    if (!environment_.styleToolAddress.isEmpty()) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        // Drawn in the clear colour, it is there for its space: it has the size of the bulb above,
        // which indents this line's text to match.
        line->addWidget(symbolLabel(QStringLiteral("arrow.right"), hintSymbol, SemanticColor::clear));
        line->addWidget(
            look::styledLabel(QStringLiteral("Then use our"), TextStyle::caption, SemanticColor::secondary));
        auto* link = linkButton(QStringLiteral("online tool"));
        link->setObjectName(QStringLiteral("toolLink"));
        connect(link, &QPushButton::clicked, this,
                [this] { environment_.openUrl(QUrl(environment_.styleToolAddress)); });
        line->addWidget(link);
        line->addWidget(look::styledLabel(QStringLiteral("to create an importable file"), TextStyle::caption,
                                          SemanticColor::secondary));
        line->addStretch(1);
        hints->addLayout(line);
    }

    auto* styles = new SettingsSection(QStringLiteral("LoRA Styles"));
    styles->addRow(catalogProblem_);
    styles->addRow(loadingRow_);
    styles->addRow(noStyles_);
    styles->addRow(styleRows_);
    styles->addRow(styleButtons_);
    if (hints->count() > 0) styles->addRow(hints);

    // Experimental features.
    auto* enhancement = new QVBoxLayout;
    enhancement->setSpacing(8);
    auto* toggleLine = new QHBoxLayout;
    toggleLine->addWidget(promptEnhancement_);
    auto* badge =
        look::styledLabel(QStringLiteral("EXPERIMENTAL"), TextStyle::caption2, QFont::DemiBold, SemanticColor::white);
    // The badge is an ordinary label; the style sheet supplies its rounded background and the
    // padding around the word.
    badge->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 4px; padding: 2px 6px;").arg(look::css(SemanticColor::orange)));
    toggleLine->addWidget(badge);
    toggleLine->addStretch(1);
    enhancement->addLayout(toggleLine);
    enhancement->addWidget(caption(QStringLiteral("Enhances your prompts using AI before generating.")));
    auto* memoryNote = new QHBoxLayout;
    memoryNote->setSpacing(4);
    memoryNote->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), hintSymbol, SemanticColor::orange));
    // The stretch of 1 gives the wrapping caption all the width the symbol leaves.
    memoryNote->addWidget(
        caption(QStringLiteral("Recommended for computers with 32GB+ memory.")), 1);
    enhancement->addLayout(memoryNote);
    auto* experimental = new SettingsSection(QStringLiteral("Experimental Features"));
    experimental->addRow(enhancement);

    // Developer options, collapsed until opened.
    developerToggle_->setText(QStringLiteral("Developer Options"));
    developerToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    developerToggle_->setArrowType(Qt::RightArrow);
    developerToggle_->setCursor(Qt::PointingHandCursor);
    developerToggle_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    look::setTextStyle(*developerToggle_, TextStyle::body, QFont::DemiBold);
    look::addFocusRing(*developerToggle_, 4);  // its border is styled away
    auto* developer = new QVBoxLayout(developerOptions_);
    developer->setContentsMargins(0, 8, 0, 0);
    developer->setSpacing(16);
    auto* gpuLine = new QHBoxLayout;
    gpuLine->addWidget(new QLabel(QStringLiteral("Memory Cache")));
    gpuLine->addStretch(1);
    gpuLine->addWidget(gpuCache_);
    gpuLine->addWidget(gpuCacheStepper_);
    developer->addLayout(gpuLine);
    developer->addWidget(divider());
    auto* weights = new QVBoxLayout;
    weights->setSpacing(12);
    weights->addWidget(look::styledLabel(QStringLiteral("ControlNet Weights"), TextStyle::headline));
    weights->addLayout(weightFields(QStringLiteral("8-bit Model"), repo8bit_, file8bit_));
    weights->addLayout(weightFields(QStringLiteral("Full Model"), repoFull_, fileFull_));
    auto* resetWeights = new QPushButton(QStringLiteral("Reset ControlNet to Defaults"));
    look::setButtonStyle(*resetWeights, look::ButtonStyle::borderless);
    auto* resetLine = new QHBoxLayout;
    resetLine->addWidget(resetWeights);
    resetLine->addStretch(1);
    weights->addLayout(resetLine);
    developer->addLayout(weights);
    developer->addWidget(divider());
    developer->addWidget(caption(QStringLiteral("Only change these if you know what you're doing.")));
    // Hidden explicitly, which is the state the toggle's handler reads on the first click to
    // decide that it should open.
    developerOptions_->hide();

    column->addWidget(banner);
    column->addWidget(system);
    column->addWidget(styles);
    column->addWidget(experimental);
    // The toggle and the options are two rows of one section, so the options unfold below the
    // toggle inside the same box.
    auto* developerGroup = new SettingsSection;
    auto* toggleRow = new QHBoxLayout;
    toggleRow->addWidget(developerToggle_);
    toggleRow->addStretch(1);
    developerGroup->addRow(toggleRow);
    developerGroup->addRow(developerOptions_);
    column->addWidget(developerGroup);
    column->addStretch(1);

    connect(addStyle_, &QPushButton::clicked, this, [this] { store_.send(F::AddLoRAButtonTapped{}); });
    connect(importStyles, &QPushButton::clicked, this, [this] { store_.send(F::ImportLoRAFromFile{}); });
    // `toggled` also fires when the box is set from code, so the observer below has to block
    // signals while it renders the stored value.
    connect(promptEnhancement_, &QCheckBox::toggled, this,
            [this](bool on) { store_.send(F::EnablePromptEnhancementChanged{on}); });
    // Whether the group is open is the view's own business, not a setting.
    connect(developerToggle_, &QToolButton::clicked, this, [this] {
        // isHidden reports the explicit hide, not whether the group is on screen at the moment, so
        // the answer does not depend on the page itself being visible. A hidden group gives true:
        // the arrow turns down and the group is shown.
        const bool open = developerOptions_->isHidden();
        developerToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        developerOptions_->setVisible(open);
    });
    connect(gpuCacheStepper_, &ValueStepper::stepped, this,
            [this](int megabytes) { store_.send(F::GpuCacheLimitChanged{megabytes}); });
    // No commit step: every edit sends the field's whole text.
    connect(repo8bit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { store_.send(F::ControlNetRepo8bitChanged{text.toStdString()}); });
    connect(file8bit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { store_.send(F::ControlNetFile8bitChanged{text.toStdString()}); });
    connect(repoFull_, &QLineEdit::textEdited, this,
            [this](const QString& text) { store_.send(F::ControlNetRepoFullChanged{text.toStdString()}); });
    connect(fileFull_, &QLineEdit::textEdited, this,
            [this](const QString& text) { store_.send(F::ControlNetFileFullChanged{text.toStdString()}); });
    connect(resetWeights, &QPushButton::clicked, this, [this] { store_.send(F::ResetControlNetDefaults{}); });

    // Each observation pairs a function that picks a part of the state with a handler that renders
    // that part. What observe returns is kept in observations_, with the view.
    observations_.push_back(store_.observe(
        [](const State& s) {
            // A missing catalog gives an empty list, with hasCatalog false to tell it from a
            // catalog without entries.
            return StyleList{s.isLoadingCatalog, s.loraCatalog.has_value(),
                             s.loraCatalog ? s.loraCatalog->loras : std::vector<LoRAEntry>{}};
        },
        [this](const StyleList& list) { renderStyles(list); }));
    observations_.push_back(store_.observe([](const State& s) { return s.enablePromptEnhancement; },
                                           [this](bool on) {
                                               // Without this, setChecked would emit `toggled` and
                                               // send the value just received back to the store.
                                               const QSignalBlocker blocker(promptEnhancement_);
                                               promptEnhancement_->setChecked(on);
                                           }));
    observations_.push_back(store_.observe([](const State& s) { return s.gpuCacheLimit; },
                                           [this](std::int64_t mb) {
                                               gpuCache_->setText(QString::number(mb) + QStringLiteral(" MB"));
                                               // The state holds the limit as a 64-bit number and
                                               // the stepper works in int, hence the cast.
                                               gpuCacheStepper_->setValue(static_cast<int>(mb));
                                           }));
    // Ties one field to one string of the state, named by a pointer to member. The inner lambdas
    // take `member` and `field` by value because they are used long after this helper and its
    // arguments are gone.
    auto bindText = [this](QLineEdit* field, std::string State::*member) {
        observations_.push_back(store_.observe([member](const State& s) { return s.*member; },
                                               [field](const std::string& value) {
                                                   const QString text = QString::fromStdString(value);
                                                   // A keystroke comes back through the store as the
                                                   // text the field already has and stops here; a reset
                                                   // to defaults brings another text and goes on to
                                                   // replace it.
                                                   if (field->text() == text) return;  // keeps the cursor where it is
                                                   const QSignalBlocker blocker(field);
                                                   field->setText(text);
                                               }));
    };
    bindText(repo8bit_, &State::controlNetRepo8bit);
    bindText(file8bit_, &State::controlNetFile8bit);
    bindText(repoFull_, &State::controlNetRepoFull);
    bindText(fileFull_, &State::controlNetFileFull);
    // The pair only decides when to run: renderSheet reads both values from the store itself, so
    // the handler ignores its argument.
    observations_.push_back(store_.observe([](const State& s) { return std::pair(s.showAddLoRASheet, s.editingLoRA); },
                                           [this](const auto&) { renderSheet(); }));
    observations_.push_back(store_.observe([](const State& s) { return s.catalogProblem; },
                                           [this](const std::optional<std::string>& problem) {
                                               // With no problem the text is emptied as well as
                                               // hidden, so an old message is not left in the
                                               // label.
                                               catalogProblem_->setText(QString::fromStdString(problem.value_or("")));
                                               catalogProblem_->setVisible(problem.has_value());
                                           }));
    // An alert belongs to an optional message in the state. Dismissing it sends an action rather
    // than changing anything here, so the store stays the one place that says whether the error
    // still stands. The save error below works the same way with its own alert.
    observations_.push_back(store_.observe([](const State& s) { return s.importError; },
                                           [this](const std::optional<std::string>& m) {
                                               renderErrorAlert(this, importAlert_, QStringLiteral("Import Failed"),
                                                                m, [this] { store_.send(F::DismissImportError{}); });
                                           }));
    observations_.push_back(store_.observe([](const State& s) { return s.loraSaveError; },
                                           [this](const std::optional<std::string>& m) {
                                               renderErrorAlert(this, saveAlert_, QStringLiteral("Styles Not Saved"),
                                                                m, [this] { store_.send(F::DismissLoRASaveError{}); });
                                           }));
}

// Runs on each showing of the page, so the memory figures are read afresh and a missing catalog is
// requested only once the page is really opened.
void AdvancedSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // the window came back, not the tab
    const std::uint64_t physicalMemory = environment_.physicalMemory();
    memory_->setText(QString::number(SystemInfo::totalRAMGB(physicalMemory)) + QStringLiteral(" GB RAM"));
    modelQuality_->setText(recommendedQualityLabel(SystemInfo::recommendedModelVariant(physicalMemory)));
    // A catalog already in the state is not loaded again; one that is still missing is requested
    // at the next showing too.
    if (!store_.state()->loraCatalog) store_.send(F::LoadLoRACatalog{});
}

// Brings the rows in line with `list` in a fixed order: note the focus, sort old rows into kept
// and gone, rebuild the layout, repair the Tab order, restore the focus, and only then hide the
// gone rows. The focus has to be noted first, while each row is still at its old index, since that
// index decides where it lands after a removal.
void AdvancedSettingsView::renderStyles(const StyleList& list) {
    loadingRow_->setVisible(list.loading);
    // "No LoRAs available" stands for a missing catalog; while one is loading the spinner has the
    // place to itself.
    noStyles_->setVisible(!list.loading && !list.hasCatalog);
    styleRows_->setVisible(!list.loading && list.hasCatalog && !list.loras.empty());
    styleButtons_->setVisible(!list.loading);

    // A focus on a row's button stays with its style when the style is still
    // listed; after a removal it lands on the same button of the row that moved up
    // (or the new last row), and on "Add LoRA" when no row is left.
    const QWidget* focused = window()->focusWidget();  // also while an alert is the active window
    // -1 means the focus is not in a row; the restoring step at the end then leaves it alone.
    int focusedRow = -1;
    std::string focusedStyle;
    QString focusedButton;
    for (int i = 0; focused && i < styleRowsLayout_->count(); ++i) {
        const auto* row = qobject_cast<const LoRARowView*>(styleRowsLayout_->itemAt(i)->widget());
        if (row && row->isAncestorOf(focused)) {
            focusedRow = i;
            // The id and the button's name are copied, not pointed to, because this row may be
            // replaced by a new one for the same style. The name finds the matching button there.
            focusedStyle = row->lora().id;
            focusedButton = focused->objectName();
        }
    }

    // A style whose entry is unchanged keeps its row: with hundreds of styles,
    // making every row again would hold the window for seconds at each change.
    std::map<std::string, LoRARowView*> kept;
    for (int i = 0; i < styleRowsLayout_->count(); ++i) {
        if (auto* row = qobject_cast<LoRARowView*>(styleRowsLayout_->itemAt(i)->widget()))
            kept.emplace(row->lora().id, row);
    }
    // Collects the rows in the order of the new list, reused and new ones mixed, before the layout
    // is touched.
    std::vector<LoRARowView*> rows;
    for (const LoRAEntry& lora : list.loras) {
        auto found = kept.find(lora.id);
        // The same id is not enough: a row shows its entry and its edit button sends a copy of it.
        // An entry that was changed therefore gets a new row, and the old one stays in `kept`.
        if (found != kept.end() && found->second->lora() == lora) {
            rows.push_back(found->second);
            // What is left in `kept` after this loop are the rows to be removed, so a reused row
            // must be taken out.
            kept.erase(found);
            continue;
        }
        // The handlers hold copies of the entry and of its id, since `list` does not outlast this
        // call. Making styleRows_ the parent at once puts the new buttons in the window's focus
        // chain, which the Tab order below needs.
        rows.push_back(new LoRARowView(
            lora, [this, lora] { store_.send(F::EditLoRA{lora}); },
            [this, id = lora.id] { store_.send(F::RemoveLoRA{id}); }, styleRows_));
    }
    while (QLayoutItem* item = styleRowsLayout_->takeAt(0)) delete item;  // the rows stay, in the new order
    for (LoRARowView* row : rows) {
        styleRowsLayout_->addWidget(row);
        row->show();  // at once, not at the layout's next pass: the focus may move into it
    }
    // The rows' buttons come before "Add LoRA" in the Tab order, top row first: each
    // goes after the last one placed, starting from the Tab stop before the rows.
    // Buttons already in their place are left there.
    const auto isTabStop = [](const QWidget* widget) { return bool(widget->focusPolicy() & Qt::TabFocus); };
    // The focus chain is a ring that also holds widgets Tab does not stop at. This steps over
    // those, and returns `widget` itself if the whole ring has no other Tab stop.
    const auto nextTabStop = [&](QWidget* widget) {
        QWidget* next = widget->nextInFocusChain();
        while (next != widget && !isTabStop(next)) next = next->nextInFocusChain();
        return next;
    };
    // Walks backwards from "Add LoRA" to the last Tab stop outside the rows. Buttons of gone rows
    // are passed over too, because those rows are still children of styleRows_. If the walk comes
    // full circle it ends on "Add LoRA" itself, which then serves as the start.
    QWidget* previous = addStyle_->previousInFocusChain();
    while (previous != addStyle_ && (!isTabStop(previous) || styleRows_->isAncestorOf(previous)))
        previous = previous->previousInFocusChain();
    for (LoRARowView* row : rows) {
        for (QWidget* button : row->buttons()) {
            // With P before the rows and the buttons a1, a2, b1, b2 already in that order, each
            // check finds its button next and nothing moves. If row b now comes first, b1 is
            // placed after P and b2 after b1 unless already there, then the same for a1 and a2.
            if (nextTabStop(previous) != button) QWidget::setTabOrder(previous, button);
            previous = button;
        }
    }

    if (focusedRow >= 0) {
        // The fallback, used when no row is left or the chosen row has no button of the noted
        // name.
        QWidget* next = addStyle_;
        if (!rows.empty()) {
            const auto same = std::find_if(rows.begin(), rows.end(),
                                           [&](const LoRARowView* row) { return row->lora().id == focusedStyle; });
            // The style's own row wins wherever it is now. Otherwise the old index is used, capped
            // at the last row: with three rows, removing index 1 leaves the focus at 1, on the row
            // that moved up, while removing index 2 gives min(2, 1) = 1, the new last row. The cap
            // needs a non-empty list, which the test above ensures.
            LoRARowView* row =
                same != rows.end() ? *same : rows[std::min(static_cast<std::size_t>(focusedRow), rows.size() - 1)];
            if (auto* button = row->findChild<QPushButton*>(focusedButton)) next = button;
        }
        // Placed before the gone rows are hidden: hiding a focused row would send
        // the focus (and the scroll) down the chain first.
        next->setFocus(Qt::OtherFocusReason);
    }
    // Gone rows go later: one of them may be inside its own alert's handler right now.
    for (auto& [id, row] : kept) {
        // Out of the layout but still a child of styleRows_, the row would stay on screen until
        // its deletion, so it is hidden at once.
        row->hide();
        row->deleteLater();
    }
}

// Makes the sheet on screen match the state, and may be called at any time: it leaves a matching
// sheet alone, closes one that no longer fits and opens the one that is wanted. An entry being
// edited takes precedence over the request for an empty sheet.
void AdvancedSettingsView::renderSheet() {
    const State& s = *store_.state();
    const bool wanted = s.editingLoRA || s.showAddLoRASheet;
    // The edit sheet belongs to one entry (by id); a sheet for anything else is replaced.
    const bool current = sheet_ && wanted &&
                         (s.editingLoRA ? sheet_->lora() && sheet_->lora()->id == s.editingLoRA->id : !sheet_->lora());
    // A sheet editing id "a" stays while the state names "a", even if other fields of that entry
    // differ, so what the user has typed is not lost. If the state names "b", or asks for a new
    // style, the sheet is replaced.
    if (current) return;
    if (sheet_) {
        // Closed by the settings (a save or a cancel), not by the user: nothing to send.
        const QSignalBlocker blocker(sheet_.data());
        sheet_->hide();
        // Deleted later rather than here because this can run from inside one of the sheet's own
        // callbacks, when a save or cancel changes the state.
        sheet_->deleteLater();
        // The old sheet lives on until the event loop deletes it, so the pointer is cleared by
        // hand; otherwise the next call could take the closing sheet for the current one.
        sheet_ = nullptr;
    }
    if (!wanted) return;
    // An empty editingLoRA makes this the sheet for a new style, which the test above recognises
    // by its missing entry. Both callbacks only send actions: the sheet is closed by the state
    // change that follows, through this same method.
    sheet_ = new LoRAEditSheet(
        s.editingLoRA, [this](const LoRAEntry& entry) { store_.send(F::SaveLoRA{entry}); },
        [this] { store_.send(F::CancelLoRAEdit{}); }, this);
    // Blocks the settings window behind the sheet, not the whole application.
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->open();
}

}  // namespace quorvane
