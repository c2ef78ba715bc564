/*
 * Fits pictures into rectangles and draws them with rounded corners. RoundedPicture keeps a pixmap
 * scaled to the drawn size, so repaints at an unchanged size and pixel ratio skip the smooth
 * scaling.
 */
#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/look/semantic_color.h"

namespace quorvane {

// A 400 × 200 image in a 100 × 100 area becomes 100 × 50, placed 25 below the top. An empty image
// or area gives an empty rectangle.
QRect fittedRect(QSize image, QRect area) {
    if (image.isEmpty() || area.isEmpty()) return {};
    const QSize size = image.scaled(area.size(), Qt::KeepAspectRatio);
    return QRect(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2,
                 size.width(), size.height());
}

void setPictureShadow(QWidget& widget, qreal opacity, qreal blur, qreal offsetY) {
    auto* shadow = new QGraphicsDropShadowEffect(&widget);
    shadow->setColor(look::color(look::SemanticColor::black, opacity));
    shadow->setBlurRadius(blur * 2);  // Qt's radius spans the whole fade
    shadow->setOffset(0, offsetY);
    // The widget takes ownership of the effect and deletes the one it had before.
    widget.setGraphicsEffect(shadow);
}

RoundedPicture::RoundedPicture(qreal radius, QSize bounds, QWidget* parent)
    : QWidget(parent),
      radius_(radius),
      bounds_(bounds) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void RoundedPicture::setImage(const QImage& image) {
    image_ = image;
    // The check in paintEvent compares sizes only, so a new picture drawn equally large would
    // otherwise keep showing the old pixels.
    scaled_ = {};
    updateGeometry();
    update();
}

QRect RoundedPicture::pictureRect() const { return fittedRect(image_.size(), rect()); }

QSize RoundedPicture::sizeHint() const {
    if (image_.isNull()) return {0, 0};
    return image_.size().scaled(bounds_, Qt::KeepAspectRatio);
}

void RoundedPicture::paintEvent(QPaintEvent*) {
    const QRect target = pictureRect();
    if (target.isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    // The pixmap is kept in device pixels: a 100 × 50 target at ratio 2 needs 200 × 100. Setting
    // the ratio on it makes it draw at 100 × 50 again.
    if (scaled_.isNull() || scaled_.size() != target.size() * ratio) {
        scaled_ =
            QPixmap::fromImage(image_.scaled(target.size() * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        scaled_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(target, radius_, radius_);
    painter.setClipPath(shape);
    painter.drawPixmap(target.topLeft(), scaled_);
}

}  // namespace quorvane
