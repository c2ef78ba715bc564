/*
 * Turns clicks into requests: a click emits `stepped` with the wanted value but leaves `value_`
 * alone, so the owner must answer with `setValue` for the next click to go further. Held buttons
 * repeat, which relies on the same answer.
 */
#include "app/ui/components/settings_view/value_stepper.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QPushButton>

namespace quorvane {

namespace {

QPushButton* stepButton(const QString& text, const QString& name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFixedSize(30, 26);
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 0; min-height: 0; }"));
    button->setAutoRepeat(true);
    return button;
}

}  // namespace

ValueStepper::ValueStepper(int minimum, int maximum, int step, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      value_(minimum),
      down_(stepButton(QStringLiteral("\u2212"), QStringLiteral("stepDown"))),
      up_(stepButton(QStringLiteral("+"), QStringLiteral("stepUp"))) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(down_);
    row->addWidget(up_);
    // The last step is cut short at the end of the range: with a minimum of 0, a value of 3 and a
    // step of 5, this asks for 0.
    connect(down_, &QPushButton::clicked, this, [this] {
        if (value_ > minimum_) emit stepped(std::max(minimum_, value_ - step_));
    });
    connect(up_, &QPushButton::clicked, this, [this] {
        if (value_ < maximum_) emit stepped(std::min(maximum_, value_ + step_));
    });
    setValue(minimum);
}

// Emits nothing, so an owner can call it from its `stepped` handler without a loop.
void ValueStepper::setValue(int value) {
    value_ = value;
    down_->setEnabled(value_ > minimum_);
    up_->setEnabled(value_ < maximum_);
}

}  // namespace quorvane
