#include "app/ui/look/segmented_control.h"

#include <algorithm>
#include <utility>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

constexpr int segmentPadding = 10;
constexpr int verticalPadding = 4;
constexpr qreal cornerRadius = 6;

}  // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent), titles_(titles) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

void SegmentedControl::setSelectedIndex(int index) {
    index = (index >= 0 && index < count()) ? index : -1;
    if (index == selected_) return;
    selected_ = index;
    update();
}

QRect SegmentedControl::segmentRect(int index) const {
    if (index < 0 || index >= count()) return {};
    const int left = width() * index / count();
    const int right = width() * (index + 1) / count();
    return QRect(left, 0, right - left, height());
}

QSize SegmentedControl::sizeHint() const {
    int widest = 0;
    for (const QString& title : titles_) widest = std::max(widest, fontMetrics().horizontalAdvance(title));
    return {std::max(1, count()) * (widest + 2 * segmentPadding), fontMetrics().height() + 2 * verticalPadding + 2};
}

QSize SegmentedControl::minimumSizeHint() const { return {count() * 2 * segmentPadding, sizeHint().height()}; }

int SegmentedControl::segmentAt(const QPoint& pos) const {
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).contains(pos)) return i;
    }
    return -1;
}

void SegmentedControl::choose(int index) {
    if (index < 0 || index >= count() || index == selected_) return;
    emit activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = segmentAt(event->position().toPoint());
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const int released = segmentAt(event->position().toPoint());
    const int pressed = std::exchange(pressed_, -1);
    update();
    if (released == pressed) choose(released);
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    const int from = selected_ < 0 ? (event->key() == Qt::Key_Left ? count() : -1) : selected_;
    switch (event->key()) {
    case Qt::Key_Left:
        choose(from - 1);
        break;
    case Qt::Key_Right:
        choose(from + 1);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal fade = isEnabled() ? 1.0 : 0.5;
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, cornerRadius, cornerRadius);

    painter.fillPath(outline, color(SemanticColor::controlBackground));
    painter.save();
    painter.setClipPath(outline);
    for (int i = 0; i < count(); ++i) {
        const QRect segment = segmentRect(i);
        if (i == selected_) {
            painter.fillRect(segment, color(SemanticColor::accent, fade));
        } else if (i == pressed_) {
            painter.fillRect(segment, color(SemanticColor::separator, 0.8));
        }
        // A hairline between two segments that are both unselected.
        if (i > 0 && i != selected_ && i - 1 != selected_) {
            painter.setPen(QPen(color(SemanticColor::separator), 1));
            painter.drawLine(QPointF(segment.left() + 0.5, segment.top() + 4), QPointF(segment.left() + 0.5, segment.bottom() - 3));
        }
        painter.setPen(i == selected_ ? color(SemanticColor::white) : color(SemanticColor::primary, fade));
        painter.drawText(segment, Qt::AlignCenter, fontMetrics().elidedText(titles_[i], Qt::ElideRight, segment.width() - 8));
    }
    painter.restore();

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(hasFocus() ? color(SemanticColor::accent, 0.6) : color(SemanticColor::separator, 1.3), 1));
    painter.drawPath(outline);
}

}  // namespace quorvane::look
