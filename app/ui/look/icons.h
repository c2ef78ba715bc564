#pragma once
// Icons by symbol name ("photo", "wand.and.stars", "square.and.arrow.down", …),
// drawn from the bundled monochrome icon set and tinted to the colour a view asks
// for. An unknown name gives a neutral placeholder icon (and a debug line in the
// "quorvane.look" log), never a failure.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "app/ui/look/semantic_color.h"

class QLabel;

namespace quorvane::look {

/// An icon for buttons, menus and tabs, tinted `tint` at every size; drawn faded
/// when its control is disabled.
QIcon icon(const QString& symbolName, const QColor& tint);
QIcon icon(const QString& symbolName, SemanticColor tint = SemanticColor::primary);

/// The symbol drawn into a square of `size` device-independent pixels.
QPixmap symbolPixmap(const QString& symbolName, int size, const QColor& tint, qreal devicePixelRatio = 1.0);

/// Shows a symbol in a label (a symbol "at N points" in a view), sharp on the label's screen.
/// The label's `symbolNameProperty` property then holds the name (tests read it).
extern const char* const symbolNameProperty;
void setSymbol(QLabel& label, const QString& symbolName, int size, const QColor& tint);
void setSymbol(QLabel& label, const QString& symbolName, int size, SemanticColor tint);

/// Whether the set has a drawing for the name.
bool hasSymbol(const QString& symbolName);
/// Every name the set knows, sorted.
QStringList symbolNames();

}  // namespace quorvane::look
