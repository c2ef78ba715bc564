/*
 * Lets the widget grow to its maximum width between two stretches: its factor of 1000 against 1
 * gives it nearly all the space until the limit, and the sides share the rest.
 */
#include "app/ui/look/centered_row.h"

#include <QHBoxLayout>
#include <QWidget>

namespace quorvane::look {

QHBoxLayout* centeredRow(QWidget* widget, int maxWidth) {
    widget->setMaximumWidth(maxWidth);
    QSizePolicy policy = widget->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    widget->setSizePolicy(policy);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(widget, 1000);
    row->addStretch(1);
    return row;
}

}  // namespace quorvane::look
