/*
 * Shows either the current image with its action buttons or a placeholder, by stacking two child
 * widgets in one layout and keeping exactly one of them visible after a render. State arrives
 * through two store observations, one for the image and one for the save status, while button
 * clicks only send actions and leave the widgets alone. The button texts are kept in a list
 * parallel to the buttons, because the buttons lose their text when the pane is narrow. The
 * widgets are built before the observations are made, since the callbacks use them.
 */
#include "app/ui/components/generation_view/preview_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/fitted_image_view.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;

namespace {

constexpr int defaultPadding = 16;
constexpr int placeholderSymbolSize = 64;
constexpr int buttonSpacing = 12;

// Empty data and data that Qt cannot decode both give a null QImage, so the caller needs a single
// isNull() check for either case.
QImage decoded(const std::vector<std::uint8_t>& data) {
    if (data.empty()) return {};
    return QImage::fromData(data.data(), static_cast<int>(data.size()));
}

}  // namespace

QString PreviewSection::sizeText(std::int64_t width, std::int64_t height) {
    return QStringLiteral("%1 x %2").arg(width).arg(height);
}

// Appends to buttons_ and labels_ together, so an index means the same button in both, and the
// order of calls is the order on screen. The button has no parent yet; adding it to a layout gives
// it one. The accessible name is set separately because fitButtons may clear the text.
QPushButton* PreviewSection::actionButton(const QString& text, const QString& symbol, Action action) {
    auto* button = new QPushButton(look::icon(symbol), text);
    look::setButtonStyle(*button, look::ButtonStyle::bordered);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(button->text());
    connect(button, &QPushButton::clicked, this, [this, action] { store_.send(action); });
    buttons_.push_back(button);
    labels_.push_back(button->text());
    return button;
}

PreviewSection::PreviewSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      content_(new QWidget),
      placeholder_(new QWidget),
      image_(new FittedImageView),
      size_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumWidth(minimumWidth);
    image_->setObjectName(QStringLiteral("previewImage"));
    size_->setObjectName(QStringLiteral("previewSize"));
    size_->setAlignment(Qt::AlignCenter);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(buttonSpacing);
    // This has to be the first actionButton call: renderSave changes the save label through
    // labels_.front().
    saveButton_ = actionButton(QStringLiteral("Save to Gallery"), QStringLiteral("square.and.arrow.down"),
                               GenerationFeature::SaveToGallery{});
    saveButton_->setObjectName(QStringLiteral("saveToGallery"));
    buttons->addWidget(saveButton_);
    buttons->addWidget(
        actionButton(QStringLiteral("Copy"), QStringLiteral("doc.on.doc"), GenerationFeature::CopyToClipboard{}));
    buttons->addWidget(actionButton(QStringLiteral("Export"), QStringLiteral("square.and.arrow.up"),
                                    GenerationFeature::ExportImage{}));
    // The stretch takes the spare width, which sets "Clear" apart at the right edge.
    buttons->addStretch(1);
    // In the text colour like its neighbours: a grey label reads as a disabled button.
    buttons->addWidget(
        actionButton(QStringLiteral("Clear"), QStringLiteral("xmark.circle"), GenerationFeature::ClearCurrentImage{}));

    auto* content = new QVBoxLayout(content_);
    content->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    content->setSpacing(16);
    content->addWidget(image_, 1);
    content->addLayout(buttons);
    content->addWidget(size_);

    auto* symbol = new QLabel;
    symbol->setObjectName(QStringLiteral("placeholderSymbol"));
    look::setSymbol(*symbol, QStringLiteral("photo.artframe"), placeholderSymbolSize,
                    look::color(SemanticColor::secondary, 0.5));
    symbol->setAlignment(Qt::AlignCenter);
    auto* text = look::styledLabel(QStringLiteral("Your image will appear here"), TextStyle::body,
                                   SemanticColor::secondary);
    text->setAlignment(Qt::AlignCenter);
    auto* placeholder = new QVBoxLayout(placeholder_);
    placeholder->setSpacing(16);
    placeholder->addStretch(1);
    placeholder->addWidget(symbol, 0, Qt::AlignHCenter);
    placeholder->addWidget(text);
    placeholder->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    layout->addWidget(placeholder_);

    // Observed last, when the widgets that render and renderSave touch exist. With the save status
    // observed separately, its callback does not decode the image again.
    observation_ = store_.observe([](const GenerationFeature::State& state) { return state.currentImage; },
                                  [this](const std::optional<GeneratedImage>& current) { render(current); });
    saveObservation_ = store_.observe(
        [](const GenerationFeature::State& state) {
            return std::pair(state.isSavingToGallery, state.isCurrentImageSaved());
        },
        [this](std::pair<bool, bool> saving) { renderSave(saving.first, saving.second); });
}

// isHidden() reflects the explicit setVisible call in render, so the answer is right even before
// the window is shown, when isVisible() would still be false.
bool PreviewSection::isShowingImage() const { return !content_->isHidden(); }

void PreviewSection::render(const std::optional<GeneratedImage>& current) {
    const QImage picture = current ? decoded(current->imageData) : QImage();
    const bool showImage = !picture.isNull();
    content_->setVisible(showImage);
    placeholder_->setVisible(!showImage);
    // Without an image this passes a null picture, so the view does not hold on to the previous
    // one.
    image_->setImage(picture);
    // The numbers come from the image record, not from the decoded picture. Reading current is
    // valid here because showImage can be true only when it has a value.
    size_->setText(showImage ? sizeText(current->width, current->height) : QString());
}

// The image in the gallery already shows "Saved" with a check mark; a second
// click could only store the same picture again.
void PreviewSection::renderSave(bool saving, bool saved) {
    // Saved wins over saving: with both flags true the button reads "Saved" with the check mark,
    // not "Saving...".
    const bool pending = saving && !saved;
    labels_.front() = pending ? QStringLiteral("Saving...")
                      : saved ? QStringLiteral("Saved")
                              : QStringLiteral("Save to Gallery");
    saveButton_->setIcon(saved ? look::icon(QStringLiteral("checkmark.circle.fill"), SemanticColor::green)
                               : look::icon(QStringLiteral("square.and.arrow.down")));
    saveButton_->setEnabled(!pending && !saved);
    saveButton_->setAccessibleName(labels_.front());
    // Before the first resize has measured the row, the new label just waits in labels_; the
    // fitButtons call from resizeEvent then puts it on the button.
    if (labelledWidth_ != 0) fitButtons();
}

void PreviewSection::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitButtons();
}

void PreviewSection::fitButtons() {
    // Zero means not measured yet. The sum is two margins of 16, three gaps of 12 and the four
    // size hints: hints totalling 400 would give 468, so a pane 468 wide shows labels and one 467
    // wide shows symbols. Measuring must come before the loop below, which may clear the texts and
    // shrink the hints.
    if (labelledWidth_ == 0) {
        labelledWidth_ = 2 * defaultPadding + buttonSpacing * static_cast<int>(buttons_.size() - 1);
        for (QPushButton* button : buttons_) labelledWidth_ += button->sizeHint().width();
    }
    const bool labelled = width() >= labelledWidth_;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setText(labelled ? labels_[i] : QString());
        buttons_[i]->setToolTip(labelled ? QString() : labels_[i]);
    }
}

void PreviewSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), look::color(SemanticColor::controlBackground));
}

}  // namespace quorvane
