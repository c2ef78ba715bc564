#pragma once
// A small on/off switch (a pill with a sliding knob), for settings that take effect
// at once. Checkable: `toggled(bool)` reports the user's change.

#include <QAbstractButton>

namespace quorvane::look {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace quorvane::look
