/*
 * Puts a symbol and a text of the same tint side by side in a row that keeps to its natural size.
 */
#include "app/ui/look/symbol_label.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"

namespace quorvane::look {

SymbolLabel::SymbolLabel(const QString& symbolName, const QString& text, TextStyle style, SemanticColor tint,
                         QWidget* parent)
    : QWidget(parent),
      symbol_(new QLabel),
      text_(styledLabel(text, style, tint)) {
    // The namespace is spelled out because inside a widget a bare font would find QWidget::font()
    // first.
    setSymbol(*symbol_, symbolName, QFontMetrics(look::font(style)).height(), tint);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(symbol_);
    row->addWidget(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

}  // namespace quorvane::look
