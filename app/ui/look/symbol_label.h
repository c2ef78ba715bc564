#pragma once
// A label made of a symbol followed by a text (a section's title with its icon),
// the symbol as tall as the text's line.

#include <QWidget>

#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

class QLabel;

namespace quorvane::look {

class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(const QString& symbolName, const QString& text, TextStyle style,
                SemanticColor tint = SemanticColor::primary, QWidget* parent = nullptr);

    QLabel* symbol() const { return symbol_; }
    QLabel* text() const { return text_; }

private:
    QLabel* symbol_;
    QLabel* text_;
};

}  // namespace quorvane::look
