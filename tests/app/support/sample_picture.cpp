/*
 * Paints a fixed scene whose positions scale with the requested size, back to front: gradient sky,
 * sun, then two overlapping hills.
 */
#include "tests/app/support/sample_picture.h"

#include <QLinearGradient>
#include <QPainter>

namespace quorvane::test {

QImage landscape(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(90, 150, 230));
    sky.setColorAt(1, QColor(250, 210, 160));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 230, 120));
    painter.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.height() * 0.12, size.height() * 0.12);
    painter.setBrush(QColor(60, 130, 70));
    // Reaches past the edges so that only its upper part shows: at 600 x 400 it spans x from -120
    // to 420 and y from 240 to 560.
    painter.drawEllipse(QRectF(-size.width() * 0.2, size.height() * 0.6, size.width() * 0.9, size.height() * 0.8));
    painter.setBrush(QColor(40, 100, 55));
    painter.drawEllipse(QRectF(size.width() * 0.35, size.height() * 0.65, size.width() * 0.9, size.height() * 0.8));
    return image;
}

}  // namespace quorvane::test
