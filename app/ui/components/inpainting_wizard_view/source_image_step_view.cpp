/*
 * Builds the page's widgets once, then lets the store decide which of them show. Drops, "Browse
 * Files" and "Choose Different Image" are sent to the store as actions and change nothing here
 * directly. The constructor's observation picks a small snapshot out of the wizard state and hands
 * it to render, which switches between the drop area and the chosen picture and fills in the size
 * line. The observation is set up last, because render touches widgets that must already sit in a
 * layout.
 */
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"

#include <cmath>
#include <optional>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"
#include "app/ui/components/inpainting_wizard_view/source_drop_zone.h"
#include "app/ui/components/inpainting_wizard_view/step_header.h"
#include "app/ui/look/centered_row.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

namespace {

constexpr int pictureMaxHeight = 350;
constexpr int pictureMaxWidth = 800;
// The least height the layout may squeeze the picture to; between this and pictureMaxHeight it
// follows the height of the sheet.
constexpr int pictureMinHeight = 120;

/// The indeterminate "Processing image..." line.
QWidget* makeProgress() {
    auto* bar = new QProgressBar;
    // Equal bounds of zero put a QProgressBar in its busy state, which moves without showing a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addWidget(
        look::styledLabel(QStringLiteral("Processing image..."), look::TextStyle::body, look::SemanticColor::secondary),
        0, Qt::AlignHCenter);
    return box;
}

}  // namespace

// Whole numbers go into the text, so no decimals or exponent can appear: 1535.9 by 1024.2 gives
// "1535 x 1024".
QString pixelSizeText(const QSizeF& size) {
    return QStringLiteral("%1 x %2")
        .arg(static_cast<qint64>(std::trunc(size.width())))
        .arg(static_cast<qint64>(std::trunc(size.height())));
}

/// What the page shows of the state.
struct SourceImageStepView::Shown {
    std::optional<SendableNSImage> sourceImage;
    bool isProcessingSource;
    std::optional<QSizeF> originalSize;
    std::optional<QSizeF> processedSize;
    bool wasResized;
    // Defaulted, so a field added to the snapshot joins the comparison by itself.
    bool operator==(const Shown&) const = default;
};

// The drop zone's callbacks go through the member store_, not the parameter, which has been moved
// from by then. Widgets are created without a parent here; the layouts built below adopt them, and
// Qt's parent ownership then deletes them.
SourceImageStepView::SourceImageStepView(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      dropZone_(new SourceDropZone(
          [this](std::filesystem::path url) { store_.send(Feature::SourceImageDropped{std::move(url)}); },
          [this] { store_.send(Feature::BrowseSourceTapped{}); })),
      dropArea_(new QWidget),
      chosen_(new QWidget),
      picture_(new RoundedPicture(12, {pictureMaxWidth, pictureMaxHeight})),
      sizeLine_(new QWidget),
      originalSize_(look::styledLabel({}, look::TextStyle::caption, look::SemanticColor::secondary)),
      resizeArrow_(new QLabel),
      processedSize_(look::styledLabel({}, look::TextStyle::caption, look::SemanticColor::secondary)),
      chooseDifferent_(new QPushButton(QStringLiteral("Choose Different Image"))),
      progress_(makeProgress()) {
    setPictureShadow(*picture_, 0.1, 8, 4);
    // On a short sheet the picture gives way first, down to a thumbnail.
    picture_->setMinimumHeight(pictureMinHeight);
    picture_->setMaximumHeight(pictureMaxHeight);
    picture_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The row is limited to the zone's own maximum width, so the zone can reach its full size but
    // no more.
    dropArea_->setLayout(look::centeredRow(dropZone_, dropZone_->maximumWidth()));
    const int arrowSize = QFontMetrics(look::font(look::TextStyle::caption)).height();
    look::setSymbol(*resizeArrow_, QStringLiteral("arrow.right"), arrowSize, look::SemanticColor::secondary);
    look::setButtonStyle(*chooseDifferent_, look::ButtonStyle::bordered);
    connect(chooseDifferent_, &QPushButton::clicked, this, [this] { store_.send(Feature::ClearSourceTapped{}); });

    auto* sizeRow = new QHBoxLayout(sizeLine_);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    sizeRow->setSpacing(8);
    sizeRow->addWidget(originalSize_);
    sizeRow->addWidget(resizeArrow_);
    sizeRow->addWidget(processedSize_);

    auto* chosenColumn = new QVBoxLayout(chosen_);
    chosenColumn->setContentsMargins(0, 0, 0, 0);
    chosenColumn->setSpacing(12);
    // Only the picture stretches in this column; the size line and the button keep their natural
    // heights.
    chosenColumn->addWidget(picture_, 1);
    chosenColumn->addWidget(sizeLine_, 0, Qt::AlignHCenter);
    chosenColumn->addWidget(chooseDifferent_, 0, Qt::AlignHCenter);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(24);
    column->addWidget(new StepHeader(Feature::WizardStep::sourceImage));
    column->addStretch(1);
    column->addWidget(dropArea_);
    // The picture takes the room first, up to its largest; the column stays tight around it.
    chosen_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // The factor of 100 outweighs the two spacers of 1 above and below, so spare height goes to
    // the picture before it goes to empty space.
    column->addWidget(chosen_, 100);
    column->addWidget(progress_);
    column->addStretch(1);

    // Runs after the layouts are complete: showing a widget that still has no parent would open it
    // as a window of its own. observation_ is also the last member declared, so it is destroyed
    // before store_ and the widget pointers.
    observation_ = store_.observe(
        [](const Feature::State& s) {
            return Shown{s.sourceImage, s.isProcessingSource, s.sourceOriginalSize, s.sourceProcessedSize,
                         s.sourceWasResized};
        },
        [this](const Shown& shown) { render(shown); });
}

// Sets each part from the snapshot alone, with no memory of the previous one, so it may run
// repeatedly and in any order of states.
void SourceImageStepView::render(const Shown& shown) {
    dropArea_->setVisible(!shown.sourceImage);
    chosen_->setVisible(shown.sourceImage.has_value());
    picture_->setImage(shown.sourceImage ? shown.sourceImage->image() : QImage());
    // The line needs both sizes; with just one of them known it stays hidden and the labels keep
    // their old text.
    const bool sizesKnown = shown.originalSize && shown.processedSize;
    sizeLine_->setVisible(sizesKnown);
    if (sizesKnown) {
        originalSize_->setText(pixelSizeText(*shown.originalSize));
        processedSize_->setText(pixelSizeText(*shown.processedSize));
    }
    // The arrow and second size appear only after scaling: a picture taken from 3000 x 2000 to
    // 1536 x 1024 shows both, an unscaled one just its original size.
    resizeArrow_->setVisible(sizesKnown && shown.wasResized);
    processedSize_->setVisible(sizesKnown && shown.wasResized);
    // Independent of the picture's presence, so the progress line can stand under the drop area or
    // under a picture.
    progress_->setVisible(shown.isProcessingSource);
}

}  // namespace quorvane
