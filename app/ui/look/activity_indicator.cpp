/*
 * Draws a faint full circle with a brighter arc over it, and a timer that runs only between show
 * and hide turns the arc. Each tick adds 30 degrees every 50 ms, so a turn takes 12 ticks, about
 * 0.6 seconds.
 */
#include "app/ui/look/activity_indicator.h"

#include <QPainter>

#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

ActivityIndicator::ActivityIndicator(int diameter, QWidget* parent) : QWidget(parent) {
    setFixedSize(diameter, diameter);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A diameter of 14 gives a pen of 1.75; the circle is inset by half of that so the stroke
    // isn't clipped.
    const qreal pen = std::max(1.5, width() / 8.0);
    const QRectF circle = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    painter.setPen(QPen(color(SemanticColor::secondary, 0.25), pen));
    painter.drawEllipse(circle);
    painter.setPen(QPen(color(SemanticColor::secondary), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, and negative angles run clockwise.
    painter.drawArc(circle, -angle_ * 16, 100 * 16);
}

void ActivityIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

}  // namespace quorvane::look
