#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane {

namespace {
constexpr qreal pictureOpacity = 0.5;
constexpr qreal maskOpacity = 0.6;
}  // namespace

MaskedAreaPreview::MaskedAreaPreview(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void MaskedAreaPreview::setPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void MaskedAreaPreview::setMask(const QImage& mask) {
    tintedMask_ = {};
    if (!mask.isNull()) {
        // White becomes red, black stays black.
        tintedMask_ = mask.convertToFormat(QImage::Format_RGB32);
        QPainter tint(&tintedMask_);
        tint.setCompositionMode(QPainter::CompositionMode_Multiply);
        tint.fillRect(tintedMask_.rect(), look::color(look::SemanticColor::maskRed));
    }
    update();
}

void MaskedAreaPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Rounded where the picture lies (or the mask, without a picture).
    const QRect pictureArea = fittedRect(picture_.size(), rect());
    const QRect maskArea = fittedRect(tintedMask_.size(), rect());
    QPainterPath shape;
    shape.addRoundedRect(pictureArea.isEmpty() ? maskArea : pictureArea, radius_, radius_);
    painter.setClipPath(shape);
    if (!picture_.isNull()) {
        painter.setOpacity(pictureOpacity);
        painter.drawImage(pictureArea, picture_);
    }
    if (!tintedMask_.isNull()) {
        painter.setOpacity(maskOpacity);
        painter.drawImage(maskArea, tintedMask_);
    }
}

}  // namespace quorvane
