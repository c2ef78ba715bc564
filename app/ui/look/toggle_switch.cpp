/*
 * Paints an on/off pill by hand on top of QAbstractButton, which handles clicks and holds the
 * checked state. The switch keeps no state itself: each paint reads checked, enabled and focus
 * afresh, so the knob jumps between its ends without animation.
 */
#include "app/ui/look/toggle_switch.h"

#include <QPainter>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

// The small control size: a 26 by 15 pill.
constexpr int trackWidth = 26;
constexpr int trackHeight = 15;
constexpr qreal knobInset = 1.5;

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Reachable with Tab, but a click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// One spare pixel around the track, 28 by 17 in all; paintEvent's left offset of 1 relies on it.
QSize ToggleSwitch::sizeHint() const { return {trackWidth + 2, trackHeight + 2}; }

bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    const qreal radius = trackHeight / 2.0;
    const qreal fade = isEnabled() ? 1.0 : 0.5;

    painter.setPen(Qt::NoPen);
    // Disabled and off, the grey's opacity is 0.45 * 0.5 = 0.225.
    painter.setBrush(isChecked() ? color(SemanticColor::accent, fade) : color(SemanticColor::gray, 0.45 * fade));
    painter.drawRoundedRect(track, radius, radius);
    if (showsFocusRing(*this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(color(SemanticColor::accent, 0.5), 2));
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }

    const qreal knob = trackHeight - 2 * knobInset;
    // The knob is 15 - 2 * 1.5 = 12 wide, so x is 27 - 1.5 - 12 = 13.5 when on and 2.5 when off.
    const qreal x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    painter.setPen(QPen(color(SemanticColor::black, 0.12), 0.5));
    painter.setBrush(color(SemanticColor::white));
    painter.drawEllipse(QRectF(x, track.top() + knobInset, knob, knob));
}

}  // namespace quorvane::look
