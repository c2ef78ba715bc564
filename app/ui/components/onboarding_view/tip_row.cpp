/*
 * Lays out a light bulb and a wrapping text side by side, with no margins of its own so that the
 * list around it sets the spacing.
 */
#include "app/ui/components/onboarding_view/tip_row.h"

#include <QHBoxLayout>

#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

TipRow::TipRow(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* bulb = new QLabel;
    look::setSymbol(*bulb, QStringLiteral("lightbulb.fill"), 16, look::SemanticColor::yellow);
    auto* label = look::styledLabel(text, look::TextStyle::callout);
    label->setWordWrap(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Top alignment keeps the bulb beside the first line when the text wraps.
    row->addWidget(bulb, 0, Qt::AlignTop);
    row->addWidget(label, 1, Qt::AlignTop);
}

}  // namespace quorvane
