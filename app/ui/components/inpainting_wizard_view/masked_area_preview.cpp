/*
 * Paints a picture with a red-tinted mask over it, both clipped to one rounded rectangle. The
 * tinting is done once in setMask, so painting only scales and blends the two stored images.
 */
#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane {

MaskedAreaPreview::MaskedAreaPreview(Style style, QWidget* parent) : QWidget(parent), style_(style) {}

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
        // Multiplying keeps the gray levels as shades of red. The image has no alpha, so the black
        // parts are painted too and darken the picture: at a mask opacity of 0.6, 40 % of what
        // lies beneath shows through.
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
    // Picture and mask are fitted separately, so they line up only if their proportions agree.
    const QRectF shown = pictureArea.isEmpty() ? maskArea : pictureArea;
    QPainterPath shape;
    shape.addRoundedRect(shown, style_.radius, style_.radius);
    painter.save();
    painter.setClipPath(shape);
    if (!picture_.isNull()) {
        painter.setOpacity(style_.pictureOpacity);
        painter.drawImage(pictureArea, picture_);
    }
    if (!tintedMask_.isNull()) {
        painter.setOpacity(style_.maskOpacity);
        painter.drawImage(maskArea, tintedMask_);
    }
    // Drops the clip and the opacity, so the outline is neither cut at the edge nor faded.
    painter.restore();
    if (style_.outlined && !shown.isEmpty()) {
        look::paintRoundedBox(painter, shown, Qt::transparent, style_.radius, look::color(look::SemanticColor::separator),
                              1);
    }
}

}  // namespace quorvane
