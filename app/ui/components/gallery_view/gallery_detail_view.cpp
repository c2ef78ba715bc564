/*
 * Lays out the details of one gallery item and refreshes them through `setContent`. The texts are
 * set at once, while the picture goes to `ImageArea`, which decodes it on a pool thread and takes
 * the result back on the main thread. A key made from the picture ties each result to its request,
 * so late results are dropped. `refresh` then derives what to show from the decoded image and the
 * two waiting flags. The buttons change nothing here: they call the callbacks, and the view
 * changes when new content is set.
 */
#include "app/ui/components/gallery_view/gallery_detail_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/dependencies/main_thread.h"
#include "app/ui/components/gallery_view/async_thumbnail_image.h"
#include "app/ui/components/gallery_view/gallery_texts.h"
#include "app/ui/components/gallery_view/thumbnail_look.h"
#include "app/ui/look/divider.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"
#include "app/ui/look/theme.h"

namespace quorvane {

namespace {

QLabel* secondaryLabel(look::TextStyle style, QWidget* parent) {
    auto* label = new QLabel(parent);
    look::setTextStyle(*label, style);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(look::SemanticColor::secondary)));
    return label;
}

QPushButton* actionButton(const QString& text, const QString& symbol, look::SemanticColor tint, QWidget* parent) {
    auto* button = new QPushButton(look::icon(symbol, tint), text, parent);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    look::setButtonStyle(*button, look::ButtonStyle::bordered);
    return button;
}

}  // namespace

/// The image area: the full image when it decodes; else, while it loads or
/// decodes, the "photo" symbol; else the stored thumbnail. Always on a light
/// placeholder. The full image is decoded off the UI thread and kept at most
/// 1,024 pixels a side, so a large picture neither stalls the window nor is
/// scaled down from its full size at every repaint.
class GalleryDetailView::ImageArea : public QWidget {
public:
    ImageArea(std::shared_ptr<ThumbnailCache> cache, QWidget* parent)
        : QWidget(parent),
          thumbnail_(new AsyncThumbnailImage(std::move(cache), ContentMode::fit, this)) {
        // The thumbnail is a child widget and would be drawn over whatever this area paints, so it
        // stays hidden until `refresh` picks it.
        thumbnail_->hide();
    }

    void setContent(const std::string& itemId, const std::optional<GeneratedImage>& fullImage, bool isLoading) {
        itemId_ = itemId;
        isLoading_ = isLoading;
        // Stands for the picture without comparing its bytes: id "a" with 5000 bytes gives
        // "a#5000", and no full image gives an empty key. Setting the same picture again, for
        // instance when just the loading flag changed, therefore starts no new decode.
        const std::string imageKey = fullImage ? fullImage->id + "#" + std::to_string(fullImage->imageData.size()) : "";
        if (imageKey != decodedKey_) {
            // The new key is stored before the decode starts, because `decoded` compares against
            // it. The old picture is cleared at the same time, so it is not shown with the new
            // item.
            decodedKey_ = imageKey;
            decoded_ = QImage();
            decoding_ = fullImage.has_value();
            if (fullImage) decode(imageKey, fullImage->imageData);
        }
        refresh();
    }

    ImageShown shown() const { return shown_; }

protected:
    // No layout manages the thumbnail, so it is fitted to the area here.
    void resizeEvent(QResizeEvent*) override { thumbnail_->setGeometry(rect()); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        // Rounds the corners of the background and of the picture drawn below. In the thumbnail
        // state only the background is painted here, and the child widget draws itself on top.
        painter.setClipPath(clip);
        painter.fillRect(rect(), look::color(look::SemanticColor::gray, 0.1));
        if (shown_ == ImageShown::fullImage) {
            drawImage(painter, QRectF(rect()), decoded_, ContentMode::fit);
        } else if (shown_ == ImageShown::loadingSymbol) {
            const int symbolSize = QFontMetrics(look::font(look::TextStyle::largeTitle)).height();
            paintPhotoPlaceholder(painter, QRectF(rect()), 0.0, symbolSize, 0.5);
        }
    }

private:
    // The area is at most 450 x 400; this keeps it sharp on screens of up to
    // twice the usual pixel density.
    static constexpr int decodedSideLimit = 1024;

    void decode(const std::string& key, const std::vector<std::uint8_t>& bytes) {
        // This constructor copies the bytes, so the pool thread does not depend on the caller's
        // vector, which may be gone before the decode runs.
        const QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        // The area may be destroyed while the decode runs. The pointer then becomes null, and it
        // is tested back on the main thread, right before use.
        QPointer<ImageArea> receiver(this);
        QThreadPool::globalInstance()->start([data, key, receiver] {
            QImage image;
            image.loadFromData(data);
            // Shrinks only, keeping the proportions: 4096 x 2048 becomes 1024 x 512, while 800 x
            // 600 stays as it is.
            if (image.width() > decodedSideLimit || image.height() > decodedSideLimit)
                image = image.scaled(decodedSideLimit, decodedSideLimit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            postToMainThread([receiver, key, image = std::move(image)] {
                if (receiver) receiver->decoded(key, image);
            });
        });
    }

    void decoded(const std::string& key, const QImage& image) {
        if (key != decodedKey_) return;  // a decode for a picture no longer shown
        decoded_ = image;  // bytes that are no image count as no full image
        // Cleared for a failed decode too; otherwise the loading symbol would stay up and the
        // thumbnail would never get its turn.
        decoding_ = false;
        refresh();
    }

    // A decoded picture wins even while `isLoading_` is still set. With no picture, either kind of
    // waiting shows the symbol, and the thumbnail comes last. Must run after each change to
    // `decoded_`, `decoding_` or `isLoading_`, since painting reads just `shown_`.
    void refresh() {
        if (!decoded_.isNull()) {
            shown_ = ImageShown::fullImage;
        } else if (isLoading_ || decoding_) {
            shown_ = ImageShown::loadingSymbol;
        } else {
            shown_ = ImageShown::thumbnail;
        }
        thumbnail_->setVisible(shown_ == ImageShown::thumbnail);
        // The id is handed over only when the thumbnail is to be seen, so an item whose full image
        // decodes sends the cache no request for it from here.
        if (shown_ == ImageShown::thumbnail) thumbnail_->setImageId(itemId_);
        update();
    }

    AsyncThumbnailImage* thumbnail_;
    std::string itemId_;
    bool isLoading_ = false;
    // Key of the picture wanted now, set when its decode starts rather than when it ends; empty
    // when there is no full image.
    std::string decodedKey_;
    // True from the start of a decode until the result for the current key arrives.
    bool decoding_ = false;
    QImage decoded_;
    ImageShown shown_ = ImageShown::loadingSymbol;
};

GalleryDetailView::GalleryDetailView(std::shared_ptr<ThumbnailCache> cache, Callbacks callbacks, QWidget* parent)
    : QWidget(parent),
      callbacks_(std::move(callbacks)) {
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, look::color(look::SemanticColor::controlBackground));
    setPalette(background);

    // Header: "Details" and the close button.
    auto* title = new QLabel(tr("Details"), this);
    look::setTextStyle(*title, look::TextStyle::headline);
    closeButton_ = new QPushButton(this);
    closeButton_->setIcon(look::icon(QStringLiteral("xmark.circle.fill"), look::SemanticColor::secondary));
    closeButton_->setIconSize(QSize(20, 20));
    closeButton_->setToolTip(tr("Close details"));
    look::setButtonStyle(*closeButton_, look::ButtonStyle::plain);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(8);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(closeButton_);

    // The scrolling content.
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    imageArea_ = new ImageArea(std::move(cache), content);
    auto* promptTitle = secondaryLabel(look::TextStyle::caption, content);
    promptTitle->setText(tr("Prompt"));
    promptLabel_ = new QLabel(content);
    promptLabel_->setWordWrap(true);
    promptLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Prompts are free text, so anything that looks like markup is shown as typed.
    promptLabel_->setTextFormat(Qt::PlainText);
    auto* promptBlock = new QVBoxLayout;
    promptBlock->setSpacing(4);
    promptBlock->addWidget(promptTitle);
    promptBlock->addWidget(promptLabel_);

    sizeLabel_ = secondaryLabel(look::TextStyle::callout, content);
    dateLabel_ = secondaryLabel(look::TextStyle::callout, content);
    auto* info = new QHBoxLayout;
    info->addWidget(sizeLabel_);
    info->addStretch(1);
    info->addWidget(dateLabel_);

    usePromptButton_ =
        actionButton(tr("Use Prompt"), QStringLiteral("arrow.uturn.backward"), look::SemanticColor::primary, content);
    exportButton_ =
        actionButton(tr("Export Image"), QStringLiteral("square.and.arrow.up"), look::SemanticColor::primary, content);
    deleteButton_ = actionButton(tr("Delete"), QStringLiteral("trash"), look::SemanticColor::red, content);
    deleteButton_->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(look::SemanticColor::red)));
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(usePromptButton_);
    buttons->addWidget(exportButton_);
    buttons->addWidget(deleteButton_);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    column->addWidget(imageArea_);
    column->addLayout(promptBlock);
    column->addLayout(info);
    column->addWidget(look::divider(Qt::Horizontal, content));
    column->addLayout(buttons);
    // Takes up the spare height, so the blocks above stay together at the top of a tall window.
    column->addStretch(1);

    auto* scroll = new QScrollArea(this);
    // The scroll area takes ownership of `content`. Its layout has to be in place by now, or the
    // content would not be sized properly.
    scroll->setWidget(content);
    // The content follows the width of the viewport, so a long prompt wraps and grows downwards;
    // no sideways scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the background colour set on this view's palette show through the scroll area and its
    // content.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    look::addFocusRing(*scroll, 6);  // a Tab stop (arrows scroll a long prompt) that shows it

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(look::divider(Qt::Horizontal, this));
    layout->addWidget(scroll, 1);

    // The four callbacks are called without a test, so each needs a target.
    connect(closeButton_, &QPushButton::clicked, this, [this] { callbacks_.onClose(); });
    connect(usePromptButton_, &QPushButton::clicked, this, [this] { callbacks_.onUsePrompt(); });
    connect(exportButton_, &QPushButton::clicked, this, [this] { callbacks_.onExport(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { callbacks_.onDelete(); });
}

void GalleryDetailView::setContent(const GalleryItem& item, const std::optional<GeneratedImage>& fullImage,
                                   bool isLoadingDetail, const GalleryLayoutDimensions& dimensions) {
    // The cast drops any fraction: 299.7 becomes 299.
    imageArea_->setFixedHeight(static_cast<int>(dimensions.detailImageHeight()));
    imageArea_->setContent(item.id, fullImage, isLoadingDetail);
    promptLabel_->setText(promptText(item.prompt));
    sizeLabel_->setText(sizeText(item.width, item.height, false));
    dateLabel_->setText(dateText(item.createdAt));
    // Export is offered while the full image is still loading, and is disabled once loading has
    // ended without one. It depends on the image being present, not on whether it could be decoded
    // for display.
    exportButton_->setEnabled(fullImage || isLoadingDetail);
}

GalleryDetailView::ImageShown GalleryDetailView::imageShown() const { return imageArea_->shown(); }

QWidget& GalleryDetailView::imageArea() const { return *imageArea_; }

}  // namespace quorvane
