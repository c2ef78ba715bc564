/*
 * Shows either the generate button or a progress panel with Cancel, as the state's isGenerating
 * says. The static functions turn a state into texts and numbers, shown gathers them in a small
 * comparable snapshot, and render puts that snapshot on the widgets. The click handlers swap
 * nothing themselves: they send actions, and the swap follows when the changed state arrives
 * through the observation. render starts a timer at each swap, and eventFilter reads it to drop
 * mouse clicks that come too soon afterwards.
 */
#include "app/ui/components/generation_view/generate_button.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "app/ui/look/icons.h"
#include "app/ui/look/pending_edit.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"
#include "core/utils/number_format.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

// The bar counts in whole numbers, so a fraction is shown in thousandths: 0.4567 becomes step 457.
constexpr int barSteps = 1000;

struct StageText {
    std::string_view stage;
    std::string_view shown;
};

// Exact, case-sensitive matches; the first row that matches wins.
constexpr std::array stageTexts{
    StageText{"Denoising", "Creating image..."},
    StageText{"Loading transformer", "Loading model..."},
    StageText{"Loading Transformer", "Loading model..."},
    StageText{"Loading VAE", "Loading model..."},
    StageText{"Loading vae", "Loading model..."},
    StageText{"Loading ControlNet", "Preparing..."},
    StageText{"Loading text encoder", "Processing prompt..."},
    StageText{"Loading Text Encoder", "Processing prompt..."},
    StageText{"Encoding prompt", "Processing prompt..."},
    StageText{"Encoding Prompt", "Processing prompt..."},
    StageText{"Enhancing prompt", "Enhancing your prompt..."},
    StageText{"Enhancing Prompt", "Enhancing your prompt..."},
    StageText{"Prompt enhanced", "Prompt enhanced..."},
    StageText{"Starting...", "Starting..."},
};

// Lower-casing first makes this match independent of case, unlike the table's.
bool containsLoading(const std::string& stage) {
    return QString::fromStdString(stage).toLower().contains(QStringLiteral("loading"));
}

}  // namespace

std::string GenerateButton::progressText(const State& state) {
    if (state.isDownloading()) return state.downloadProgressText();
    for (const StageText& row : stageTexts) {
        if (state.generationStage == row.stage) return std::string(row.shown);
    }
    // Tried only after the table, whose exact rows would otherwise be lost: "Loading ControlNet"
    // has to give "Preparing...", while an unlisted stage such as "Loading tokenizer" ends here.
    if (containsLoading(state.generationStage)) return "Loading model...";
    return state.generationStage;
}

double GenerateButton::progressValue(const State& state) {
    // The check on the total prevents a division by zero; a download without a known total falls
    // through to the cases below. With 3 done of 4 the result is 0.75, the casts making it a
    // floating-point division.
    if (state.isDownloading() && state.totalDownloadBytes > 0) {
        return static_cast<double>(state.downloadedBytes) / static_cast<double>(state.totalDownloadBytes);
    }
    if (state.generationStage == "Denoising" && state.generationTotalSteps > 0) {
        return static_cast<double>(state.generationStep) / static_cast<double>(state.generationTotalSteps);
    }
    return state.generationProgress;
}

double GenerateButton::barFraction(double value) {
    // std::clamp would let a NaN through, and rounding that to an integer has no meaningful
    // result. An infinity also gives 0 here, not a full bar.
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

std::string GenerateButton::percentText(double value) { return fmt::format("{}%", wholePercent(value)); }

std::string GenerateButton::downloadNote(const State& state) {
    if (!state.isDownloading()) return {};
    return state.generationStage == "Downloading ControlNet" ? "Downloading ControlNet weights (one-time setup)"
                                                             : "Downloading AI model (one-time setup)";
}

// While nothing runs, the status, value and note keep their defaults, so progress left in the
// state from an earlier run does not make two idle snapshots differ.
GenerateButton::Shown GenerateButton::shown(const State& state) {
    Shown shown;
    shown.isGenerating = state.isGenerating;
    shown.canGenerate = state.canGenerate();
    if (state.isGenerating) {
        shown.status = progressText(state);
        shown.value = progressValue(state);
        shown.note = downloadNote(state);
    }
    return shown;
}

GenerateButton::GenerateButton(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      generate_(new QPushButton(look::icon(QStringLiteral("wand.and.stars"), SemanticColor::white),
                                QStringLiteral("Generate Image"))),
      progressPanel_(new QWidget),
      bar_(new QProgressBar),
      status_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)),
      percent_(look::styledLabel(QString(), TextStyle::caption, QFont::Medium, SemanticColor::accent)),
      note_(look::styledLabel(QString(), TextStyle::caption2, SemanticColor::secondary)),
      cancel_(new QPushButton(QStringLiteral("Cancel"))) {
    generate_->setObjectName(QStringLiteral("generateButton"));
    look::setButtonStyle(*generate_, look::ButtonStyle::prominent);
    generate_->setStyleSheet(QStringLiteral("QPushButton { padding-top: 8px; padding-bottom: 8px; }"));
    generate_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The shortcut belongs to the button, so it does nothing while the button is hidden or
    // disabled.
    generate_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    generate_->setCursor(Qt::PointingHandCursor);

    bar_->setObjectName(QStringLiteral("generationProgress"));
    bar_->setRange(0, barSteps);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                            .arg(look::css(SemanticColor::separator, 1.3), look::css(SemanticColor::accent)));
    status_->setObjectName(QStringLiteral("progressText"));
    percent_->setObjectName(QStringLiteral("progressPercent"));
    note_->setObjectName(QStringLiteral("downloadNote"));
    note_->setAlignment(Qt::AlignCenter);
    note_->setWordWrap(true);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    look::setButtonStyle(*cancel_, look::ButtonStyle::bordered);

    auto* textRow = new QHBoxLayout;
    textRow->setContentsMargins(0, 0, 0, 0);
    textRow->addWidget(status_);
    textRow->addStretch(1);
    textRow->addWidget(percent_);

    auto* progress = new QVBoxLayout;
    progress->setSpacing(4);
    progress->addWidget(bar_);
    progress->addLayout(textRow);
    progress->addWidget(note_);

    auto* panel = new QVBoxLayout(progressPanel_);
    panel->setContentsMargins(0, 8, 0, 8);
    panel->setSpacing(12);
    panel->addLayout(progress);
    panel->addWidget(cancel_, 0, Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Both parts sit in one layout, and a hidden one takes no room, so the visible part takes the
    // other's place.
    layout->addWidget(generate_);
    layout->addWidget(progressPanel_);

    connect(generate_, &QPushButton::clicked, this,
            [this] {
                // Ctrl+Return leaves the focus in a size field typed into: its size goes too.
                look::finishPendingEdit();
                store_.send(Action(GenerationFeature::GenerateTapped{}));
            });
    connect(cancel_, &QPushButton::clicked, this,
            [this] { store_.send(Action(GenerationFeature::CancelGeneration{})); });

    // Both buttons are watched because the swap goes both ways: Cancel appears under the pointer
    // when a run starts, Generate when it ends.
    generate_->installEventFilter(this);
    cancel_->installEventFilter(this);
    // Comes last, as render touches the buttons, the bar and the labels set up above.
    observation_ = store_.observe(&GenerateButton::shown, [this](const Shown& s) { render(s); });
}

bool GenerateButton::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    const bool mousePress = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                            type == QEvent::MouseButtonRelease;
    // The timer is invalid until the first swap, so clicks before it pass. With a double-click
    // interval of 400 ms, a click 150 ms after a swap is dropped and one after 500 ms goes
    // through. Key presses are not held back.
    if (mousePress && (watched == generate_ || watched == cancel_) && swapped_.isValid() &&
        swapped_.elapsed() < QApplication::doubleClickInterval())
        return true;
    return QWidget::eventFilter(watched, event);
}

void GenerateButton::render(const Shown& s) {
    const QSignalBlocker blockGenerate(generate_);
    const QSignalBlocker blockCancel(cancel_);
    // The button pressed by keyboard hands the focus to the one that replaces it
    // (Generate to Cancel and back), rather than losing it to the next control.
    const QWidget* focused = QApplication::focusWidget();
    // Read before the calls below, since disabling or hiding the focused button makes Qt move the
    // focus away and the answer would be lost.
    const bool hadFocus = focused && (focused == generate_ || focused == cancel_);
    generate_->setEnabled(s.canGenerate);
    // The first render finds showsProgress_ empty and counts as no swap, so the buttons take
    // clicks at once. Later renders in the same mode, such as progress updates, do not restart the
    // timer.
    if (showsProgress_ && *showsProgress_ != s.isGenerating) swapped_.start();
    showsProgress_ = s.isGenerating;
    if (s.isGenerating) {
        // In both branches the incoming part is shown before the outgoing one is hidden, so these
        // steps never leave both hidden.
        progressPanel_->setVisible(true);
        generate_->setVisible(false);
    } else {
        generate_->setVisible(true);
        progressPanel_->setVisible(false);
    }
    QPushButton* current = s.isGenerating ? cancel_ : generate_;
    // The focus is handed over only to a button that can take it. If a run ends in a state that
    // cannot generate, Generate is disabled and the focus stays wherever Qt has put it.
    if (hadFocus && !current->hasFocus() && current->isEnabled() && current->isVisible())
        current->setFocus(Qt::OtherFocusReason);
    // The panel is hidden now, so its old contents can stay; the next snapshot with a run in
    // progress writes all of them again.
    if (!s.isGenerating) return;
    // The bar rounds to the nearest step while the percentage is cut toward zero, so at 0.9996 the
    // bar is full and the text still says 99%.
    bar_->setValue(static_cast<int>(std::lround(barFraction(s.value) * barSteps)));
    status_->setText(QString::fromStdString(s.status));
    percent_->setText(QString::fromStdString(percentText(s.value)));
    note_->setText(QString::fromStdString(s.note));
    // Hiding an empty note, rather than leaving a blank label, gives its line and spacing back to
    // the panel.
    note_->setVisible(!s.note.empty());
}

}  // namespace quorvane
