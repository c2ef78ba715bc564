#pragma once
// Labels in a text style and a semantic colour: the building block of every
// view's fixed texts.

#include <QLabel>

#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane::look {

QLabel* styledLabel(const QString& text, TextStyle style, SemanticColor tint = SemanticColor::primary,
                    QWidget* parent = nullptr);
QLabel* styledLabel(const QString& text, TextStyle style, QFont::Weight weight,
                    SemanticColor tint = SemanticColor::primary, QWidget* parent = nullptr);

/// Sets the colour a widget draws its text in, resolved against the palette it
/// inherits (so a widget can be tinted again, any number of times).
void setTextColor(QWidget& widget, SemanticColor tint);

}  // namespace quorvane::look
