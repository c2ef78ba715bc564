#include "app/ui/look/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/ui/look/rounded_box.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

constexpr qreal ringWidth = 1.5;
// The style sheet's corner radius of push buttons, and the gap between a push
// button and the ring drawn around it (outside: a filled button shows no ring on itself).
constexpr qreal pushButtonRadius = 6;
constexpr int pushButtonRingGap = 3;
// Set on a widget that draws its own ring (`addFocusRing`).
const char* const ownRingProperty = "lookOwnFocusRing";

bool keyboardLast = false;

/// Repaints the focused widget, and the overlays, when the last input changes hands;
/// and puts the ring on a focused push button, which the style sheet draws none for.
class InputTracker : public QObject {
    Q_OBJECT
public:
    explicit InputTracker(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this, [this] { followPushButton(); });
    }

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == ringTarget_ && ringTarget_) {
            const QEvent::Type type = event->type();
            if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Hide || type == QEvent::Show)
                followPushButton();
        }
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
        followPushButton();
    }

    void followPushButton();

    QPointer<QWidget> pushButtonRing_;
    QPointer<QPushButton> ringTarget_;
};

InputTracker* tracker() {
    static QPointer<InputTracker> instance;
    if (!instance) instance = new InputTracker(qApp);
    return instance;
}

/// A transparent child over a widget that strokes the focus ring.
class RingPainter : public QWidget {
public:
    RingPainter(QWidget* parent, qreal radius) : QWidget(parent), radius_(radius) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintFocusRing(painter, rect(), radius_);
    }

private:
    qreal radius_;
};

void InputTracker::followPushButton() {
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ringTarget_ = button;
    if (!button || !keyboardLast || !button->isVisible() || !button->parentWidget() ||
        button->property(ownRingProperty).toBool()) {
        if (pushButtonRing_) pushButtonRing_->hide();
        return;
    }
    if (!pushButtonRing_) {
        pushButtonRing_ = new RingPainter(button->parentWidget(), pushButtonRadius + pushButtonRingGap);
    }
    pushButtonRing_->setParent(button->parentWidget());
    pushButtonRing_->setGeometry(
        button->geometry().adjusted(-pushButtonRingGap, -pushButtonRingGap, pushButtonRingGap, pushButtonRingGap));
    pushButtonRing_->show();
    pushButtonRing_->raise();
}

/// A ring over its target while the target shows it.
class FocusRingOverlay : public RingPainter {
public:
    FocusRingOverlay(QWidget& target, qreal radius) : RingPainter(&target, radius), target_(target) {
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

private:
    void follow() {
        setGeometry(target_.rect());
        setVisible(showsFocusRing(target_));
        raise();
    }

    QWidget& target_;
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

void addFocusRing(QWidget& target, qreal radius) {
    target.setProperty(ownRingProperty, true);
    new FocusRingOverlay(target, radius);
}

}  // namespace quorvane::look

#include "focus_ring.moc"
