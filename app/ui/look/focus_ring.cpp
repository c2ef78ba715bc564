#include "app/ui/look/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include "app/ui/look/rounded_box.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

constexpr qreal ringWidth = 1.5;

bool keyboardLast = false;

/// Repaints the focused widget, and the overlays, when the last input changes hands.
class InputTracker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress: {
                // A modifier alone (Ctrl held before a click) is not keyboard navigation.
                const int key = static_cast<QKeyEvent*>(event)->key();
                if (key != Qt::Key_Control && key != Qt::Key_Shift && key != Qt::Key_Alt && key != Qt::Key_Meta)
                    set(true);
                break;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
                set(false);
                break;
            default:
                break;
        }
        return false;
    }

private:
    void set(bool keyboard) {
        if (keyboardLast == keyboard) return;
        keyboardLast = keyboard;
        if (QWidget* focus = QApplication::focusWidget()) focus->update();
        emit changed();
    }
};

InputTracker* tracker() {
    static QPointer<InputTracker> instance;
    if (!instance) instance = new InputTracker(qApp);
    return instance;
}

/// A transparent child over its target that strokes the ring while the target shows it.
class FocusRingOverlay : public QWidget {
public:
    FocusRingOverlay(QWidget& target, qreal radius) : QWidget(&target), target_(target), radius_(radius) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        target.installEventFilter(this);
        connect(tracker(), &InputTracker::changed, this, [this] { follow(); });
        follow();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut || event->type() == QEvent::Resize)
            follow();
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintFocusRing(painter, rect(), radius_);
    }

private:
    void follow() {
        setGeometry(target_.rect());
        setVisible(showsFocusRing(target_));
        raise();
    }

    QWidget& target_;
    qreal radius_;
};

}  // namespace

void trackKeyboardFocus(QApplication& app) {
    static QPointer<QApplication> tracked;
    if (tracked == &app) return;
    tracked = &app;
    app.installEventFilter(tracker());
}

bool keyboardFocusVisible() { return keyboardLast; }

bool showsFocusRing(const QWidget& widget) { return keyboardLast && widget.hasFocus(); }

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    paintRoundedBox(painter, rect, color(SemanticColor::clear), radius, color(SemanticColor::accent, 0.6), ringWidth);
}

void addFocusRing(QWidget& target, qreal radius) { new FocusRingOverlay(target, radius); }

}  // namespace quorvane::look

#include "focus_ring.moc"
