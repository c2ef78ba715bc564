#include "app/ui/look/scroll_wheel.h"

#include <QEvent>
#include <QWidget>

namespace quorvane::look {

namespace {

/// Lives on its control: an unfocused control's wheel event is left unaccepted,
/// and Qt then offers it to the parents (the scroll area among them).
class UnfocusedWheelPasses : public QObject {
public:
    explicit UnfocusedWheelPasses(QWidget& control) : QObject(&control), control_(control) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &control_ && event->type() == QEvent::Wheel && !control_.hasFocus()) {
            event->ignore();
            return true;
        }
        return false;
    }

private:
    QWidget& control_;
};

}  // namespace

void wheelOnlyWhenFocused(QWidget& control) {
    control.setFocusPolicy(Qt::StrongFocus);
    control.installEventFilter(new UnfocusedWheelPasses(control));
}

}  // namespace quorvane::look
