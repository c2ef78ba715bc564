/*
 * Shows the finished inpainting set-up and offers to reopen or drop it. An observer picks four
 * values from the store's state, and render writes them into the thumbnail, the size label and the
 * mode chip. The two buttons change nothing here themselves: they send actions, and the display
 * follows when the state changes.
 */
#include "app/ui/components/generation_view/inpainting_configured_summary.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;
using InpaintingMode = GenerationFeature::InpaintingMode;

namespace {

constexpr int thumbnailHeight = 80;
constexpr qreal thumbnailRadius = 6;

// The button is returned without a parent; the layout that takes it in later gives it one, and
// with it an owner.
QPushButton* smallButton(const char* title, const char* symbol) {
    auto* button = new QPushButton(look::icon(QString::fromLatin1(symbol)), QString::fromUtf8(title));
    look::setSmallControlSize(*button);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

QString InpaintingConfiguredSummary::sizeText(const std::optional<QSizeF>& processedSize) {
    // Without a processed size the label is blank, even if a source picture is present.
    return processedSize ? pixelSizeText(*processedSize) : QString();
}

QString InpaintingConfiguredSummary::modeText(InpaintingMode mode) {
    // Any mode other than the control-guided one reads as "Fill Region".
    return mode == InpaintingMode::controlGuidedInpainting ? QStringLiteral("Guided Fill")
                                                           : QStringLiteral("Fill Region");
}

InpaintingConfiguredSummary::InpaintingConfiguredSummary(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      thumbnail_(new MaskedAreaPreview(
          {.radius = thumbnailRadius, .pictureOpacity = 1.0, .maskOpacity = 0.5, .outlined = true})),
      size_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)),
      chip_(look::styledLabel(QString(), TextStyle::caption2)),
      edit_(smallButton("Edit", "pencil")),
      clear_(smallButton("Clear", "xmark")) {
    setObjectName(QStringLiteral("inpaintingSummary"));
    thumbnail_->setObjectName(QStringLiteral("inpaintingThumbnail"));
    // 80 high across the pane; the picture is fitted and centred in it, so its
    // width follows its aspect ratio.
    thumbnail_->setFixedHeight(thumbnailHeight);
    size_->setObjectName(QStringLiteral("inpaintingSize"));
    chip_->setObjectName(QStringLiteral("inpaintingModeChip"));
    // The rule is bound to the object name set just above, so the two names must stay equal or the
    // chip loses its background and padding.
    chip_->setStyleSheet(QStringLiteral("QLabel#inpaintingModeChip { background: %1; border-radius: 4px; "
                                        "padding: 2px 6px; }")
                             .arg(look::css(SemanticColor::secondary, 0.1)));
    edit_->setObjectName(QStringLiteral("editInpaintingButton"));
    clear_->setObjectName(QStringLiteral("clearInpaintingButton"));
    connect(edit_, &QPushButton::clicked, this,
            [this] { store_.send(Action(GenerationFeature::ShowInpaintingWizard{})); });
    connect(clear_, &QPushButton::clicked, this, [this] {
        // Dropping the source and switching inpainting off are separate actions, so one click
        // sends both, the source first.
        store_.send(Action(GenerationFeature::ClearInpaintSource{}));
        store_.send(Action(GenerationFeature::ToggleInpainting{false}));
    });

    // This layout has no parent yet: its labels become children of the summary when the column,
    // which is installed on the summary, takes the layout in.
    auto* details = new QVBoxLayout;
    details->setSpacing(4);
    details->addWidget(
        look::styledLabel(QStringLiteral("Ready to generate"), TextStyle::subheadline, QFont::Medium), 0,
        Qt::AlignHCenter);
    details->addWidget(size_, 0, Qt::AlignHCenter);
    details->addWidget(chip_, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(edit_);
    buttons->addStretch(1);
    buttons->addWidget(clear_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(thumbnail_);
    column->addLayout(details);
    column->addLayout(buttons);

    shown_ = store_.observe(
        [](const State& state) {
            // These are the values render reads. One that it needs in future has to be added here
            // and to Shown, as render sees nothing else of the state.
            return Shown{state.inpaintSourceImage, state.maskImage, state.inpaintSourceProcessedSize,
                         state.inpaintingMode};
        },
        [this](const Shown& shown) { render(shown); });
}

void InpaintingConfiguredSummary::render(const Shown& shown) {
    thumbnail_->setVisible(shown.source.has_value());
    thumbnail_->setPicture(shown.source ? shown.source->image() : QImage());
    // The mask is passed on only along with a source, so a mask left alone in the state gives a
    // null image here instead of a tint over no picture.
    thumbnail_->setMask(shown.source && shown.mask ? shown.mask->image() : QImage());
    size_->setText(sizeText(shown.processedSize));
    chip_->setText(modeText(shown.mode));
}

}  // namespace quorvane
