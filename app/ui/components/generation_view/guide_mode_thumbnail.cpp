/*
 * A button drawn wholly by hand: a square preview with its title below, which runs action_ when
 * clicked. The setters store what paintEvent() reads and ask for a repaint, and the spinner is a
 * child widget laid over the square. Previews are scaled and cut once in setImage(), so that
 * painting just draws the finished square. Being selected, processing and disabled are independent
 * of one another and can show together.
 */
#include "app/ui/components/generation_view/guide_mode_thumbnail.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {

constexpr int tileSide = 56;
constexpr qreal cornerRadius = 6;
constexpr qreal borderWidth = 2;
constexpr int titleSpacing = 4;
constexpr int symbolSize = 20;
constexpr int spinnerSize = 20;
constexpr qreal disabledOpacity = 0.4;

/// `image` scaled to cover a square of `side` pixels and cut to it, centred.
QImage filledSquare(const QImage& image, int side) {
    if (image.isNull()) return {};
    // The shorter side is fitted and the overhang of the longer one cut equally at both ends: 200
    // by 100 for a side of 56 becomes 112 by 56, then loses 28 pixels left and right.
    const QImage covering = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return covering.copy((covering.width() - side) / 2, (covering.height() - side) / 2, side, side);
}

}  // namespace

GuideModeThumbnail::GuideModeThumbnail(GuideImageMode mode, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      mode_(mode),
      action_(std::move(action)),
      spinner_(new look::ActivityIndicator(spinnerSize, this)) {
    const QString title = QString::fromStdString(mode.displayName());
    setText(title);
    setAccessibleName(title);
    setToolTip(QString::fromStdString(mode.description()));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFont(look::font(TextStyle::caption2));
    // Measured from the text and font, so both must be set before this; previewRect() in turn
    // needs the width fixed here.
    setFixedSize(sizeHint());
    const QRect preview = previewRect();
    // QRect::center() rounds down for an even side: in a 56-point square it is 27, and 27 - 10 + 1
    // = 18 leaves the 20-point spinner equal margins of 18.
    spinner_->move(preview.center() - QPoint(spinnerSize / 2, spinnerSize / 2) + QPoint(1, 1));
    spinner_->hide();
    connect(this, &QAbstractButton::clicked, this, [this] { action_(); });
}

QSize GuideModeThumbnail::sizeHint() const {
    const QFontMetrics metrics(font());
    return {std::max(tileSide, metrics.horizontalAdvance(text())), tileSide + titleSpacing + metrics.height()};
}

// A title wider than the square widens the button, and the square stays centred over it: a width
// of 70 puts it at x = 7.
QRect GuideModeThumbnail::previewRect() const { return {(width() - tileSide) / 2, 0, tileSide, tileSide}; }

QColor GuideModeThumbnail::titleColor() const {
    return look::color(isSelected_ ? SemanticColor::accent : SemanticColor::secondary);
}

void GuideModeThumbnail::setImage(const QImage& image) {
    // Copies of a QImage share their cache key, so setting the same picture again skips the costly
    // smooth scaling.
    if (image.cacheKey() == image_.cacheKey() && image.isNull() == image_.isNull()) return;
    image_ = image;
    const qreal ratio = devicePixelRatioF();
    // Scaled in device pixels to stay sharp: at a ratio of 2 the square has 112 pixels a side, and
    // the ratio set on it makes it 56 points again.
    filled_ = filledSquare(image, qRound(tileSide * ratio));
    filled_.setDevicePixelRatio(ratio);
    update();
}

void GuideModeThumbnail::setSelected(bool selected) {
    isSelected_ = selected;
    update();
}

void GuideModeThumbnail::setProcessing(bool processing) {
    isProcessing_ = processing;
    spinner_->setVisible(processing);
    update();
}

void GuideModeThumbnail::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // The hand cursor would promise a click that a disabled tile does not take.
    if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void GuideModeThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A tile that cannot be chosen is drawn faded.
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF preview = previewRect();
    look::paintRoundedBox(painter, preview, look::color(SemanticColor::black, 0.1), cornerRadius);
    // While processing, neither preview nor icon is drawn, leaving the plain box behind the
    // spinner.
    if (!isProcessing_) {
        if (!filled_.isNull()) {
            QPainterPath corners;
            corners.addRoundedRect(preview, cornerRadius, cornerRadius);
            // The clip must end with the picture, or it would also cut off the title drawn below
            // the square.
            painter.save();
            painter.setClipPath(corners);
            painter.drawImage(preview, filled_);
            painter.restore();
        } else {
            const QPixmap symbol = look::symbolPixmap(QString::fromStdString(mode_.iconName()), symbolSize,
                                                      look::color(SemanticColor::secondary), devicePixelRatioF());
            // The source is the whole pixmap, in its own pixels, fitted into a 20-point square
            // whatever the screen's ratio.
            painter.drawPixmap(
                QRectF(preview.center() - QPointF(symbolSize / 2.0, symbolSize / 2.0), QSizeF(symbolSize, symbolSize)),
                symbol, QRectF(symbol.rect()));
        }
    }
    if (isSelected_) {
        look::paintRoundedBox(painter, preview, Qt::transparent, cornerRadius, look::color(SemanticColor::accent),
                              borderWidth);
    }
    if (look::showsFocusRing(*this)) {
        // Inside the selection border, over a white band, so that it shows on a
        // selected tile and on dark and light previews alike.
        const QRectF ring = QRectF(preview).adjusted(4, 4, -4, -4);
        look::paintRoundedBox(painter, ring, Qt::transparent, cornerRadius - 2, look::color(SemanticColor::white, 0.9),
                              3.5);
        look::paintFocusRing(painter, ring, cornerRadius - 2);
    }
    // The title is drawn by the same painter, so it fades with the rest of a disabled tile.
    painter.setPen(titleColor());
    painter.setFont(font());
    const QRect title(0, tileSide + titleSpacing, width(), QFontMetrics(font()).height());
    painter.drawText(title, Qt::AlignHCenter | Qt::AlignTop, text());
}

}  // namespace quorvane
