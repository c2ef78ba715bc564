/*
 * Lays out the General settings page and keeps its controls in step with the settings store. Data
 * runs in a loop: a change by the user sends an action to the store, and observers of the store
 * write the resulting state back into the widgets. The controls never keep settings of their own.
 * Since a slider or check box also signals when code sets it, the observers set these under a
 * signal blocker; otherwise drawing the state would send it back as a new action. The update
 * controls depend on several fields at once and are drawn together by renderUpdates().
 */
#include "app/ui/components/settings_view/general_settings_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/components/settings_view/settings_section.h"
#include "app/ui/components/settings_view/settings_texts.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/styled_label.h"
#include "core/models/dimension_preset.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using F = SettingsFeature;
using State = F::State;

namespace {

// The column is returned without a parent. The caller has to put it into a row or another layout,
// which then takes it over.
QVBoxLayout* stack(int spacing) {
    auto* column = new QVBoxLayout;
    column->setSpacing(spacing);
    return column;
}

/// The presets offered: every one but `custom`, in their order.
std::vector<DimensionPreset> offeredPresets() {
    // Leaving `custom` out here is what makes the picker's findData() come back empty-handed for a
    // size that is not a preset.
    std::vector<DimensionPreset> presets;
    for (DimensionPreset preset : DimensionPreset::allCases)
        if (preset != DimensionPreset::custom) presets.push_back(preset);
    return presets;
}

/// The update controls' inputs, redrawn together.
struct UpdateControls {
    bool offline;
    bool automatic;
    bool checking;
    // Empty when no check has been recorded; renderUpdates() then hides the "Last checked" line.
    std::optional<F::Date> lastCheck;
    // Two values are equal only when all four fields are, so a new check date alone counts as a
    // change.
    bool operator==(const UpdateControls&) const = default;
};

}  // namespace

// The order in the body matters: the widgets are laid out first, then connected, and observed
// last. The parameters are moved into the members, so the body must use store_ and environment_,
// not the emptied arguments. The widgets are made without a parent here and get one when their
// layouts are put into the page.
GeneralSettingsView::GeneralSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      environment_(std::move(environment)),
      stepsText_(look::styledLabel({}, TextStyle::body, SemanticColor::secondary)),
      stepsSlider_(new QSlider(Qt::Horizontal)),
      sizePicker_(new QComboBox),
      autoSave_(new QCheckBox(QStringLiteral("Automatically save images to Gallery"))),
      offlineMode_(new QCheckBox(QStringLiteral("Offline Mode"))),
      noModelsWarning_(new QWidget),
      automaticUpdates_(new QCheckBox(QStringLiteral("Check for updates automatically"))),
      updatesOfflineNote_(look::styledLabel(QStringLiteral("Automatic updates disabled in offline mode"),
                                            TextStyle::caption, SemanticColor::secondary)),
      checkForUpdates_(new QPushButton(QStringLiteral("Check for Updates"))),
      checkingIndicator_(new look::ActivityIndicator),
      lastChecked_(look::styledLabel({}, TextStyle::caption, SemanticColor::secondary)) {
    // Object names let these widgets be found from outside with findChild(), so a rename here must
    // be matched wherever they are looked up.
    stepsText_->setObjectName(QStringLiteral("stepsText"));
    sizePicker_->setObjectName(QStringLiteral("sizePicker"));
    noModelsWarning_->setObjectName(QStringLiteral("noModelsWarning"));
    lastChecked_->setObjectName(QStringLiteral("lastChecked"));
    auto* column = settingsPageColumn(*this);

    // Defaults: quality (steps) and size.
    auto* quality = stack(8);
    auto* qualityLine = new QHBoxLayout;
    qualityLine->addWidget(new QLabel(QStringLiteral("Default Quality")));
    qualityLine->addStretch(1);
    qualityLine->addWidget(stepsText_);
    quality->addLayout(qualityLine);
    stepsSlider_->setRange(1, 12);
    stepsSlider_->setSingleStep(1);
    // Qt's default page step is 10, which would cross nearly the whole range of 1 to 12 in one
    // jump.
    stepsSlider_->setPageStep(1);
    auto* sliderLine = new QHBoxLayout;
    sliderLine->addWidget(look::styledLabel(QStringLiteral("Faster"), TextStyle::caption2, SemanticColor::secondary));
    sliderLine->addWidget(stepsSlider_, 1);
    sliderLine->addWidget(look::styledLabel(QStringLiteral("Better"), TextStyle::caption2, SemanticColor::secondary));
    quality->addLayout(sliderLine);
    // Each row carries its preset as an int. The `activated` handler casts that number back, and
    // the size observer searches for the same number, so both must keep to this encoding.
    for (DimensionPreset preset : offeredPresets())
        sizePicker_->addItem(QString::fromStdString(preset.displayName()), static_cast<int>(preset));
    sizePicker_->setAccessibleName(QStringLiteral("Size"));
    sizePicker_->setMinimumWidth(200);
    look::wheelOnlyWhenFocused(*stepsSlider_);
    look::wheelOnlyWhenFocused(*sizePicker_);
    auto* defaults = new SettingsSection(QStringLiteral("Defaults"));
    defaults->addRow(quality);
    defaults->addRow(labelValueRow(QStringLiteral("Default Size"), sizePicker_));

    auto* behavior = new SettingsSection(QStringLiteral("Behavior"));
    behavior->addRow(autoSave_);

    // Network: offline mode, its note and the warning when no model is downloaded.
    auto* warningRow = new QHBoxLayout(noModelsWarning_);
    // The icon and the text sit in a widget of their own, so one setVisible() call shows or hides
    // the whole warning.
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(4);
    auto* warningIcon = new QLabel;
    look::setSymbol(*warningIcon, QStringLiteral("exclamationmark.triangle"),
                    QFontMetrics(look::font(TextStyle::caption)).height(), SemanticColor::orange);
    warningRow->addWidget(warningIcon);
    auto* warningText =
        look::styledLabel(QStringLiteral("No models downloaded. Generation will fail until models are downloaded."),
                          TextStyle::caption, SemanticColor::orange);
    warningText->setWordWrap(true);
    warningRow->addWidget(warningText, 1);
    auto* network = stack(8);
    network->addWidget(offlineMode_);
    auto* offlineNote = look::styledLabel(
        QStringLiteral("For regions where HuggingFace is blocked. Prevents connection errors when checking for model "
                       "updates."),
        TextStyle::caption, SemanticColor::secondary);
    offlineNote->setWordWrap(true);
    network->addWidget(offlineNote);
    network->addWidget(noModelsWarning_);
    auto* networkSection = new SettingsSection(QStringLiteral("Network"));
    networkSection->addRow(network);

    // App updates.
    auto* automatic = stack(8);
    automatic->addWidget(automaticUpdates_);
    automatic->addWidget(updatesOfflineNote_);
    auto* checkLine = new QHBoxLayout;
    checkLine->addWidget(checkForUpdates_);
    checkLine->addWidget(checkingIndicator_);
    checkLine->addStretch(1);
    auto* updates = new SettingsSection(QStringLiteral("App Updates"));
    updates->addRow(automatic);
    auto* checkColumn = stack(6);
    checkColumn->addLayout(checkLine);
    checkColumn->addWidget(lastChecked_);
    updates->addRow(checkColumn);

    auto* resetButton = new QPushButton(QStringLiteral("Reset to Defaults"));
    auto* resetLine = new QHBoxLayout;
    resetLine->addWidget(resetButton);
    resetLine->addStretch(1);
    auto* reset = new SettingsSection;
    reset->addRow(resetLine);

    // The list gives the order of the sections on the page, from top to bottom.
    for (QWidget* section : std::initializer_list<QWidget*>{defaults, behavior, networkSection, updates, reset})
        column->addWidget(section);
    // The stretch takes the height left over, which keeps the sections together at the top.
    column->addStretch(1);

    // Controls send their actions; rendering below happens under signal blockers.
    connect(stepsSlider_, &QSlider::valueChanged, this,
            [this](int steps) { store_.send(F::DefaultStepsChanged{steps}); });
    // `activated` comes only from a choice by the user, not from setCurrentIndex(), so the
    // observer's drawing cannot start this handler.
    connect(sizePicker_, &QComboBox::activated, this, [this](int row) {
        const DimensionPreset preset = static_cast<DimensionPreset::Case>(sizePicker_->itemData(row).toInt());
        if (preset == DimensionPreset::custom) return;
        // Width and height go out as two actions. Between them the state may pair the new width
        // with the old height, and only the second action completes the preset.
        store_.send(F::DefaultWidthChanged{preset.width()});
        store_.send(F::DefaultHeightChanged{preset.height()});
    });
    // `toggled` also fires when code changes the box, which is why the matching observer needs its
    // signal blocker.
    connect(autoSave_, &QCheckBox::toggled, this, [this](bool on) { store_.send(F::AutoSaveChanged{on}); });
    connect(offlineMode_, &QCheckBox::toggled, this, [this](bool on) { store_.send(F::OfflineModeChanged{on}); });
    connect(automaticUpdates_, &QCheckBox::toggled, this,
            [this](bool on) { store_.send(F::AutomaticAppUpdatesChanged{on}); });
    // No check for a running update or offline mode is needed here, because renderUpdates()
    // disables the button in both cases.
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] { store_.send(F::CheckForAppUpdates{}); });
    // The reset overwrites every general setting the user made: it is confirmed first.
    connect(resetButton, &QPushButton::clicked, this, [this] {
        // A second click while the confirmation is still up does nothing, so questions do not pile
        // up.
        if (shownAlert(resetConfirmation_)) return;
        // The reset action sits in the callback, so the click on the button alone changes no
        // setting. The answer is tracked through a QPointer, which turns null by itself once the
        // dialog is deleted.
        resetConfirmation_ = askToConfirm(
            this, QStringLiteral("Reset to Defaults?"),
            QStringLiteral("The default model, quality and size, auto-save, offline mode, prompt enhancement and "
                           "automatic updates go back to their first settings. Styles, images and models stay."),
            QStringLiteral("Reset"), [this] { store_.send(F::ResetDefaults{}); });
    });

    // The callbacks capture `this`, so the observations are held in a member and go away together
    // with the view.
    observations_.push_back(store_.observe(
        [](const State& s) { return s.defaultSteps; },
        [this](std::int64_t steps) {
            // The slider clamps to its range of 1 to 12. With 20 steps stored it stands at 12, and
            // without the blocker that 12 would be sent to the store and replace the 20.
            const QSignalBlocker blocker(stepsSlider_);
            stepsSlider_->setValue(static_cast<int>(steps));
            // The text uses the stored number and not the slider's position, so it shows the real
            // value even when the slider had to clamp.
            stepsText_->setText(QString::number(steps) + QStringLiteral(" steps \u2013 ") + qualityLabel(steps));
        }));
    observations_.push_back(
        store_.observe([](const State& s) { return DimensionPreset::matching(s.defaultWidth, s.defaultHeight); },
                       [this](DimensionPreset preset) {
                           // For `custom`, findData() returns -1, and setting the index to -1
                           // clears the selection.
                           const QSignalBlocker blocker(sizePicker_);
                           // `custom` has no row: nothing is shown as chosen.
                           sizePicker_->setCurrentIndex(sizePicker_->findData(static_cast<int>(preset)));
                       }));
    observations_.push_back(store_.observe([](const State& s) { return s.autoSave; },
                                           [this](bool on) {
                                               // Without the blocker, setChecked() would emit
                                               // `toggled` and send AutoSaveChanged for a value
                                               // that came from the store.
                                               const QSignalBlocker blocker(autoSave_);
                                               autoSave_->setChecked(on);
                                           }));
    observations_.push_back(store_.observe([](const State& s) { return s.offlineModeEnabled; },
                                           [this](bool on) {
                                               const QSignalBlocker blocker(offlineMode_);
                                               offlineMode_->setChecked(on);
                                           }));
    // Both conditions have to hold: with offline mode off, an empty model list raises no warning
    // here.
    observations_.push_back(
        store_.observe([](const State& s) { return s.offlineModeEnabled && s.cachedModels.empty(); },
                       [this](bool warn) { noModelsWarning_->setVisible(warn); }));
    observations_.push_back(store_.observe(
        [](const State& s) {
            // Picks out just the fields the update section depends on. The callback ignores the
            // value it is handed, as renderUpdates() reads the current state itself; a field newly
            // used there has to be added here as well.
            return UpdateControls{s.offlineModeEnabled, s.automaticAppUpdatesEnabled, s.isCheckingForAppUpdates,
                                  s.lastAppUpdateCheck};
        },
        [this](const UpdateControls&) { renderUpdates(); }));
}

// Draws the whole update section from the current state, so it can be called again at any time
// with the same result.
void GeneralSettingsView::renderUpdates() {
    const State& s = *store_.state();
    {
        // The inner scope ends the blocking right after the check box is set.
        const QSignalBlocker blocker(automaticUpdates_);
        automaticUpdates_->setChecked(s.automaticAppUpdatesEnabled);
    }
    // Disabling leaves the tick as it is, so the user's choice stays visible while offline mode is
    // on.
    automaticUpdates_->setEnabled(!s.offlineModeEnabled);
    updatesOfflineNote_->setVisible(s.offlineModeEnabled);
    // Offline mode or a check already under way is enough to disable the button.
    checkForUpdates_->setEnabled(!s.isCheckingForAppUpdates && !s.offlineModeEnabled);
    checkingIndicator_->setVisible(s.isCheckingForAppUpdates);
    // Worked out when drawn; it is not refreshed while the tab stays unchanged.
    lastChecked_->setVisible(s.lastAppUpdateCheck.has_value());
    // Without a date the old text is left alone, as the label has just been hidden. The clock
    // comes from the environment, so the relative time follows whatever time source was passed in.
    if (s.lastAppUpdateCheck)
        lastChecked_->setText(QStringLiteral("Last checked: ") +
                              namedRelativeDateText(*s.lastAppUpdateCheck, environment_.now()));
}

// Asks for the model cache each time the tab is shown while no model is known. If the list is
// still empty after a load, the next showing asks again.
void GeneralSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // the window came back, not the tab
    const State& s = *store_.state();
    // The loading flag keeps a quick switch away and back from starting a second load while the
    // first is running.
    if (s.cachedModels.empty() && !s.isLoadingCacheInfo) store_.send(F::LoadModelCacheInfo{});
}

// Uses the same test as the reset button's handler, so a caller sees a dialog here exactly when
// another click would be ignored.
QMessageBox* GeneralSettingsView::resetConfirmation() const { return shownAlert(resetConfirmation_); }

}  // namespace quorvane
