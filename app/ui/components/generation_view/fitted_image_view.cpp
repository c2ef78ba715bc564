/*
 * Paints a stored image centred and scaled to the widget, over a backdrop that also shows in the
 * margins the image leaves and when there is no image.
 */
#include "app/ui/components/generation_view/fitted_image_view.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/look/semantic_color.h"

namespace quorvane {

namespace {

constexpr qreal cornerRadius = 8;

}  // namespace

FittedImageView::FittedImageView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void FittedImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QRectF FittedImageView::imageRect() const {
    if (image_.isNull()) return {};
    QSizeF size = image_.size();
    // The scale goes up as well as down: a 200 x 100 image in a 400 x 400 view becomes 400 x 200
    // and is placed at (0, 100).
    size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void FittedImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    // Set before anything is drawn, so the backdrop and the image both get the rounded corners.
    painter.setClipPath(clip);
    painter.fillRect(rect(), look::color(look::SemanticColor::black, 0.1));
    if (!image_.isNull()) painter.drawImage(imageRect(), image_);
}

}  // namespace quorvane
