/*
 * Builds a row of title, info button and optional trailing widget, and swaps the info button when
 * its help text changes. Both constructors end in makeRow, whose layout gives the widgets to the
 * row as children.
 */
#include "app/ui/components/generation_view/section_title_row.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/components/generation_view/info_button.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/symbol_label.h"

namespace quorvane {

namespace {

QHBoxLayout* makeRow(QWidget* owner, QWidget* title, QWidget* info, QWidget* trailing) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(title);
    row->addWidget(info);
    row->addStretch(1);
    if (trailing) row->addWidget(trailing);
    return row;
}

}  // namespace

SectionTitleRow::SectionTitleRow(const QString& title, const QString& helpText, QWidget* trailing, QWidget* parent)
    : QWidget(parent), title_(look::styledLabel(title, look::TextStyle::body)), info_(new InfoButton(helpText)) {
    makeRow(this, title_, info_, trailing);
}

SectionTitleRow::SectionTitleRow(const QString& symbolName, const QString& title, const QString& helpText,
                                 QWidget* trailing, QWidget* parent)
    : QWidget(parent), info_(new InfoButton(helpText)) {
    auto* label = new look::SymbolLabel(symbolName, title, look::TextStyle::headline);
    // Keeps the inner text label, so title() returns a QLabel for both kinds of row.
    title_ = label->text();
    makeRow(this, label, info_, trailing);
}

void SectionTitleRow::setHelpText(const QString& helpText) {
    if (helpText == info_->helpText()) return;
    auto* replacement = new InfoButton(helpText);
    // replaceWidget hands back the old layout item, which the caller must delete; the old button
    // survives that and is deleted separately. Pointers taken earlier from info() are invalid
    // afterwards.
    delete layout()->replaceWidget(info_, replacement);
    delete info_;
    info_ = replacement;
}

}  // namespace quorvane
