#include "app/ui/components/generation_view/section_title_row.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/components/generation_view/info_button.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

SectionTitleRow::SectionTitleRow(const QString& title, const QString& helpText, QWidget* trailing, QWidget* parent)
    : QWidget(parent), title_(look::styledLabel(title, look::TextStyle::body)), info_(new InfoButton(helpText)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(title_);
    row->addWidget(info_);
    row->addStretch(1);
    if (trailing) row->addWidget(trailing);
}

void SectionTitleRow::setHelpText(const QString& helpText) {
    if (helpText == info_->helpText()) return;
    auto* replacement = new InfoButton(helpText);
    delete layout()->replaceWidget(info_, replacement);
    delete info_;
    info_ = replacement;
}

}  // namespace quorvane
