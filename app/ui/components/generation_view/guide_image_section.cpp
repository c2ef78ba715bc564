/*
 * Shows the guide image's state and sends back what the user does with it. State flows in by two
 * routes: the observation packs what the widgets need into Shown and render() writes it to them,
 * while the strength has a binding of its own that drives the label and the slider. Clicks, drops
 * and slider moves go out as actions, and the widgets follow when the state changes. The panel's
 * widgets must exist before either route is set up, since both write to them.
 */
#include "app/ui/components/generation_view/guide_image_section.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/guide_drop_zone.h"
#include "app/ui/components/generation_view/guide_mode_thumbnail.h"
#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"
#include "app/ui/look/line_limited_label.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

// The slider moves in whole notches of 0.05 from 0.5 to 0.85.
constexpr int lowestHundredths = 50;
constexpr int notchHundredths = 5;
// The number of steps, not of positions: notches 0 to 7 make eight stops, and the last is 50 + 7 *
// 5 = 85 hundredths.
constexpr int notches = 7;

// The sum is done in whole hundredths and divided once, so no error builds up from notch to notch.
// Notch 2 gives 60 / 100.0, the same float as the 0.6f that strengthLabel() compares with, and so
// reads "Balanced".
float strengthAt(int notch) { return static_cast<float>((lowestHundredths + notch * notchHundredths) / 100.0); }

// The nearest notch for a strength, which need not lie on one: 0.72 gives 22 / 5 = 4.4 and so
// notch 4. Strengths outside the slider's range go to its ends, as 0.3 gives -4 and becomes 0.
// Rounding also absorbs the small error of a float such as 0.6f.
int notchOf(float strength) {
    const long notch = std::lround((double(strength) * 100.0 - lowestHundredths) / notchHundredths);
    return static_cast<int>(std::clamp<long>(notch, 0, notches));
}

}  // namespace

// Both limits belong to the upper label. On the slider, notches 0 and 1 read "Loose", 2 to 4
// "Balanced" and 5 to 7 "Close match".
QString GuideImageSection::strengthLabel(float strength) {
    if (strength >= 0.0f && strength < 0.6f) return QStringLiteral("Loose");
    if (strength >= 0.6f && strength < 0.75f) return QStringLiteral("Balanced");
    return QStringLiteral("Close match");
}

// Processing is tested first, so a missing image is not reported as a failure while it may still
// arrive.
QString GuideImageSection::unavailableText(GuideImageMode mode, bool isProcessing) {
    if (isProcessing) return QStringLiteral("Being prepared\u2026");
    if (mode == GuideImageMode::pose) return QStringLiteral("No person's pose was found in this image.");
    return QStringLiteral("This mode could not be made from this image.");
}

// The processed size wins over the image's own. The "from" part needs both the resized flag and a
// known original size; if either is missing, the processed size stands alone. An image of 1536 by
// 1024 processed at 768 by 512 shows both sizes, and before processing has set a size it shows
// just 1536 by 1024.
QString GuideImageSection::sizeText(const State& state) {
    if (state.guideImageProcessedSize) {
        QString text = pixelSizeText(*state.guideImageProcessedSize);
        if (state.guideImageWasResized && state.guideImageOriginalSize) {
            text += QStringLiteral(" (from %1)").arg(pixelSizeText(*state.guideImageOriginalSize));
        }
        return text;
    }
    if (state.guideImage) return pixelSizeText(QSizeF(state.guideImage->image().size()));
    return {};
}

GuideImageSection::GuideImageSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      clear_(new QPushButton(QStringLiteral("Clear"))),
      dropZone_(new GuideDropZone(
          [this](const std::filesystem::path& file) {
              store_.send(Action(GenerationFeature::GuideImageDropped{file}));
          },
          [this] { store_.send(Action(GenerationFeature::BrowseGuideImage{})); })) {
    clear_->setObjectName(QStringLiteral("clearGuideImageButton"));
    look::setButtonStyle(*clear_, look::ButtonStyle::plain);
    look::setTextStyle(*clear_, TextStyle::caption);
    // The application's style sheet colours button text; the accent needs its own rule.
    clear_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(look::css(SemanticColor::accent)));
    clear_->setCursor(Qt::PointingHandCursor);
    connect(clear_, &QPushButton::clicked, this, [this] { store_.send(Action(GenerationFeature::ClearGuideImage{})); });
    title_ = new SectionTitleRow(QStringLiteral("photo.on.rectangle"), QStringLiteral("Guide Image"),
                                 QStringLiteral("Drop an image to guide the generation. Choose a processing mode "
                                                "to control how the AI follows the structure."),
                                 clear_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(title_);
    layout->addWidget(dropZone_);
    // Creates the labels, tiles and slider that the callbacks below write to, so it must stay
    // ahead of observe() and bind().
    layout->addWidget(makePanel());

    // The strength is left out of Shown on purpose of keeping the two routes apart: render() never
    // touches the slider or its label.
    shown_ = store_.observe(
        [](const State& state) {
            return Shown{state.guideImage,        state.guideImageURL,        sizeText(state),
                         state.selectedGuideMode, state.processedGuideImages, state.isProcessingGuideImage};
        },
        [this](const Shown& shown) { render(shown); });
    strengthBinding_ =
        store_.bind([](const State& state) { return state.guideStrength; },
                    [this](float strength) {
                        // The label follows the exact strength and the slider the nearest notch:
                        // 0.74 reads "Balanced" while the slider stands at notch 5, which is 0.75.
                        strength_->setText(strengthLabel(strength));
                        // Without the blocker, setValue() could emit valueChanged and send the
                        // rounded value back as if the user had chosen it: a state of 0.72 would
                        // come back as 0.7.
                        const QSignalBlocker blocker(slider_);
                        slider_->setValue(notchOf(strength));
                    },
                    [](float strength) { return Action(GenerationFeature::GuideStrengthChanged{strength}); });
    // With the blocker above, this fires for moves of the slider itself and not for updates from
    // the state. Notch 4 is sent as 0.7.
    connect(slider_, &QSlider::valueChanged, this, [this](int notch) { strengthBinding_.set(strengthAt(notch)); });
}

QWidget* GuideImageSection::makePanel() {
    fileName_ = new look::LineLimitedLabel(1);
    fileName_->setObjectName(QStringLiteral("guideFileName"));
    look::setTextStyle(*fileName_, TextStyle::subheadline);
    size_ = look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary);
    size_->setObjectName(QStringLiteral("guideSize"));
    auto* fileRow = new QHBoxLayout;
    fileRow->setSpacing(8);
    fileRow->addWidget(fileName_, 1, Qt::AlignVCenter);
    fileRow->addStretch();  // keeps the size at the trailing edge without a name
    fileRow->addWidget(size_, 0, Qt::AlignVCenter);

    auto* tileRow = new QHBoxLayout;
    tileRow->setSpacing(8);
    tileRow->addStretch(1);
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        // Tiles and modes are paired by index, so allCases must hold at least as many modes as
        // tiles_ has places. The lambda copies the mode, as this variable ends with the pass.
        const GuideImageMode mode = GuideImageMode::allCases[i];
        tiles_[i] = new GuideModeThumbnail(
            mode, [this, mode] { store_.send(Action(GenerationFeature::GuideModeSelected{mode})); });
        tileRow->addWidget(tiles_[i], 0, Qt::AlignVCenter);
    }
    tileRow->addStretch(1);

    hint_ = look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary);
    hint_->setObjectName(QStringLiteral("guideModeHint"));
    hint_->setWordWrap(true);

    panel_ = new QWidget;
    panel_->setObjectName(QStringLiteral("guideImagePanel"));
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addLayout(fileRow);
    column->addLayout(tileRow);
    column->addWidget(hint_);
    column->addWidget(makeStrength());
    return panel_;
}

QWidget* GuideImageSection::makeStrength() {
    strength_ = look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary);
    strength_->setObjectName(QStringLiteral("guideStrengthLabel"));
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(look::styledLabel(QStringLiteral("How closely to follow:"), TextStyle::caption));
    titleRow->addStretch(1);
    titleRow->addWidget(strength_);

    slider_ = new QSlider(Qt::Horizontal);
    slider_->setObjectName(QStringLiteral("guideStrengthSlider"));
    slider_->setAccessibleName(QStringLiteral("How closely to follow:"));
    // The slider counts notches, not strengths; strengthAt() and notchOf() convert between them.
    slider_->setRange(0, notches);
    slider_->setSingleStep(1);
    // Qt's default page step of 10 would jump across the whole range of 7.
    slider_->setPageStep(1);
    look::wheelOnlyWhenFocused(*slider_);
    auto* sliderRow = new QHBoxLayout;
    sliderRow->setSpacing(8);
    sliderRow->addWidget(look::styledLabel(QStringLiteral("Loose"), TextStyle::caption2, SemanticColor::secondary));
    sliderRow->addWidget(slider_, 1);
    sliderRow->addWidget(look::styledLabel(QStringLiteral("Close"), TextStyle::caption2, SemanticColor::secondary));

    auto* strength = new QWidget;
    auto* column = new QVBoxLayout(strength);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addLayout(titleRow);
    column->addLayout(sliderRow);
    return strength;
}

// Writes one snapshot to the widgets. It can run again with the same image present, for example
// when previews arrive, so each step sets its widget outright instead of relying on what was there
// before.
void GuideImageSection::render(const Shown& shown) {
    const bool hasImage = shown.image.has_value();
    // The control that had the focus (the drop zone, or Clear) goes away: the focus
    // stays in the section, on the one that takes its place.
    const QWidget* focused = QApplication::focusWidget();
    // Must be read before the visibility changes: Qt takes the focus away from a widget as it is
    // hidden, and it would then be too late to tell.
    const bool hadFocus = focused && (focused == clear_ || focused == dropZone_);
    clear_->setVisible(hasImage);
    dropZone_->setVisible(!hasImage);
    panel_->setVisible(hasImage);
    if (hadFocus) {
        QWidget* replacing = hasImage ? static_cast<QWidget*>(clear_) : static_cast<QWidget*>(dropZone_);
        // The check covers two cases: Qt may already have passed the focus to this control when
        // the other was hidden, or the image's presence did not change and the control had the
        // focus all along.
        if (!replacing->hasFocus()) replacing->setFocus(Qt::OtherFocusReason);
    }

    // An image can be present without a file URL; the row then shows its size alone.
    fileName_->setVisible(shown.url.has_value());
    fileName_->setText(shown.url ? QString::fromStdString(shown.url->filename().string()) : QString());
    size_->setText(shown.sizeText);
    for (GuideModeThumbnail* tile : tiles_) {
        const auto preview = shown.previews.find(tile->mode());
        const bool made = preview != shown.previews.end();
        // A null image clears an earlier preview and makes the tile fall back to its mode's icon.
        tile->setImage(made ? preview->second.image() : QImage());
        // A mode without its processed image cannot be chosen; the tip says why.
        tile->setEnabled(made);
        const QString description = QString::fromStdString(tile->mode().description());
        tile->setToolTip(made ? description
                              : description + QLatin1Char('\n') + unavailableText(tile->mode(), shown.isProcessing));
        tile->setSelected(tile->mode() == shown.selectedMode);
        tile->setProcessing(shown.isProcessing && tile->mode() != GuideImageMode::original);
    }
    hint_->setText(QString::fromStdString(shown.selectedMode.description()));
}

}  // namespace quorvane
