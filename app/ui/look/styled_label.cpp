#include "app/ui/look/styled_label.h"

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
    QPalette palette = widget.palette();
    const QColor c = color(tint, palette);
    palette.setColor(QPalette::WindowText, c);
    palette.setColor(QPalette::Text, c);
    palette.setColor(QPalette::ButtonText, c);  // what labels inside a button draw with
    widget.setPalette(palette);
}

}  // namespace quorvane::look
