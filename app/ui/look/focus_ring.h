#pragma once
// The keyboard focus ring. A control shows it only while it has the focus and the
// user's last input was the keyboard: a click, and a focus that moves on its own
// (the focused button disabled or taken away after a click), shows none; the
// next key press shows it where the focus is.

#include <QRectF>

class QApplication;
class QPainter;
class QStyleOptionViewItem;
class QWidget;

namespace quorvane::look {

/// Starts following which of the keyboard and the pointer was used last (once
/// per application; the theme does it).
void trackKeyboardFocus(QApplication& app);

/// Whether the user's last input was the keyboard.
bool keyboardFocusVisible();

/// Whether `widget` draws its focus ring now.
bool showsFocusRing(const QWidget& widget);
/// Whether an item view's cell draws the ring: the view's current cell, while the
/// view has the focus and the keyboard was used last.
bool showsFocusRing(const QStyleOptionViewItem& option);

/// Strokes the focus ring inside `rect`'s rounded edge.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

/// Draws the ring over `target`, a control painted by the style (a tool button),
/// whenever `showsFocusRing(target)` holds.
void addFocusRing(QWidget& target, qreal radius);

}  // namespace quorvane::look
