/*
 * Paints rounded shapes with a caller's painter, and offers a widget that fills itself with one.
 * Both functions save and restore the painter, so its pen, brush and hints come back unchanged.
 */
#include "app/ui/look/rounded_box.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvane::look {

void paintRoundedBox(QPainter& painter, const QRectF& rect, const QColor& fill, qreal radius,
                     const QColor& outline, qreal outlineWidth) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, radius, radius);
    if (outlineWidth > 0 && outline.alpha() > 0) {
        const qreal half = outlineWidth / 2;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(outline, outlineWidth));
        // A stroke is centred on its path, so the path moves in by half the width. With width 2
        // and radius 8 it is inset by 1 with radius 7, and the outer edge meets the fill's.
        painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), radius - half, radius - half);
    }
    painter.restore();
}

void paintDashedOutline(QPainter& painter, const QRectF& rect, const QColor& outline, qreal outlineWidth, qreal radius,
                        qreal dashLength) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(outline, outlineWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Dashes of 6 with a pen 1.5 wide are given as 4. `outlineWidth` must be above zero, and the
    // flat caps keep dashes from growing into the gaps.
    pen.setDashPattern({dashLength / outlineWidth, dashLength / outlineWidth});  // in pen widths
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal half = outlineWidth / 2;
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), radius - half, radius - half);
    painter.restore();
}

RoundedBox::RoundedBox(const QColor& fill, qreal radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void RoundedBox::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintRoundedBox(painter, rect(), fill_, radius_);
}

}  // namespace quorvane::look
