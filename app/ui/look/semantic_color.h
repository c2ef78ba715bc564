#pragma once
// The named colours every view draws with. Palette-backed colours follow the
// application palette (light or dark); the state colours have one value per
// scheme. Views never write a colour value of their own: they ask for one here.

#include <QColor>
#include <QPalette>
#include <QString>

namespace quorvane::look {

enum class SemanticColor {
    primary,    ///< body text
    secondary,  ///< secondary labels, captions, notes
    placeholderText,
    accent,     ///< the blue accent: prominent buttons, selection, highlights
    separator,  ///< hairlines and dividers
    windowBackground,
    controlBackground,  ///< cards, boxes and controls drawn on the window
    textBackground,     ///< text inputs and lists
    red,
    orange,
    yellow,
    green,
    blue,
    gray,
    white,
    black,
    clear,
    maskRed,  ///< the painted-mask overlay: pure red in every scheme
};

/// The colour in the application palette, at `opacity` (0 to 1) on top of its own alpha.
QColor color(SemanticColor name, qreal opacity = 1.0);
/// The same, resolved against a given palette (a widget's own, say).
QColor color(SemanticColor name, const QPalette& palette, qreal opacity = 1.0);

/// Whether a palette is a dark one (its window is darker than its text).
bool isDark(const QPalette& palette);

/// A colour written for a style sheet: rgba(r, g, b, a).
QString css(const QColor& color);
QString css(SemanticColor name, qreal opacity = 1.0);

}  // namespace quorvane::look
