#include "app/ui/look/styled_label.h"

#include <QApplication>

namespace quorvane::look {

QLabel* styledLabel(const QString& text, TextStyle style, SemanticColor tint, QWidget* parent) {
    return styledLabel(text, style, static_cast<QFont::Weight>(font(style).weight()), tint, parent);
}

QLabel* styledLabel(const QString& text, TextStyle style, QFont::Weight weight, SemanticColor tint, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font(style, weight));
    label->setTextFormat(Qt::PlainText);
    setTextColor(*label, tint);
    return label;
}

void setTextColor(QWidget& widget, SemanticColor tint) {
    // The colour is resolved against the palette the widget inherits, not its own:
    // its own text colour is a tint given earlier, and "primary" would keep it.
    const QPalette inherited =
        widget.parentWidget() ? widget.parentWidget()->palette() : QApplication::palette(&widget);
    QPalette palette = widget.palette();
    const QColor c = color(tint, inherited);
    palette.setColor(QPalette::WindowText, c);
    palette.setColor(QPalette::Text, c);
    palette.setColor(QPalette::ButtonText, c);  // what labels inside a button draw with
    widget.setPalette(palette);
}

}  // namespace quorvane::look
