#pragma once
// A stepper: two small buttons that ask for the value one step down or up within
// a range. It shows no number (its row does) and keeps the value it was last shown.

#include <QWidget>

class QPushButton;

namespace quorvane {

class ValueStepper : public QWidget {
    Q_OBJECT
public:
    ValueStepper(int minimum, int maximum, int step, QWidget* parent = nullptr);

    /// Shows `value`: a button that would leave the range is disabled; a step never passes an end.
    void setValue(int value);
    int value() const { return value_; }

signals:
    /// The user asked for `value` (one step from the value shown).
    void stepped(int value);

private:
    int minimum_;
    int maximum_;
    int step_;
    int value_;
    QPushButton* down_;
    QPushButton* up_;
};

}  // namespace quorvane
