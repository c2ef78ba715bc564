#pragma once
// The named text styles of the views, as fonts derived from the application's
// own font (its body size is the user's choice; the others are steps from it).

#include <QFont>

class QWidget;

namespace quorvane::look {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,  ///< body size, semibold
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2,
    monospaced,  ///< the fixed-width system font at body size
};

QFont font(TextStyle style);
/// The style with another weight (bold titles, semibold card titles, …).
QFont font(TextStyle style, QFont::Weight weight);

/// Sets a widget's font to a style.
void setTextStyle(QWidget& widget, TextStyle style);
void setTextStyle(QWidget& widget, TextStyle style, QFont::Weight weight);

}  // namespace quorvane::look
