#include "app/ui/look/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionViewItem>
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
        if (ringTarget_ && (watched == ringTarget_ || ringChain_.contains(watched))) {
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
    // The containers between the ring's target and the widget the ring is drawn on:
    // when one of them moves, so does the button.
    QList<QObject*> ringChain_;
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

/// Whether `widget` is a scroll area's viewport.
bool isViewport(const QWidget* widget) {
    auto* area = widget ? qobject_cast<const QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
    return area && area->viewport() == widget;
}

void InputTracker::followPushButton() {
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ringTarget_ = button;
    ringChain_.clear();
    if (!button || !keyboardLast || !button->isVisible() || !button->parentWidget() ||
        button->property(ownRingProperty).toBool()) {
        if (pushButtonRing_) pushButtonRing_->hide();
        return;
    }
    // The ring goes on the nearest container with room for it around the button (one
    // laid out flush with the button would clip it), but never leaves the window or
    // the content of a scroll area, so it scrolls and clips with the button.
    QWidget* host = button->parentWidget();
    QRect ring = button->geometry().adjusted(-pushButtonRingGap, -pushButtonRingGap, pushButtonRingGap,
                                             pushButtonRingGap);
    while (!host->rect().contains(ring) && !host->isWindow() && host->parentWidget() &&
           !isViewport(host->parentWidget())) {
        ringChain_.append(host);
        ring.translate(host->pos());
        host = host->parentWidget();
    }
    if (!pushButtonRing_) pushButtonRing_ = new RingPainter(host, pushButtonRadius + pushButtonRingGap);
    if (pushButtonRing_->parentWidget() != host) pushButtonRing_->setParent(host);
    pushButtonRing_->setGeometry(ring);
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

bool showsFocusRing(const QStyleOptionViewItem& option) {
    return keyboardLast && (option.state & QStyle::State_HasFocus);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    paintRoundedBox(painter, rect, color(SemanticColor::clear), radius, color(SemanticColor::accent, 0.6), ringWidth);
}

void addFocusRing(QWidget& target, qreal radius) {
    target.setProperty(ownRingProperty, true);
    new FocusRingOverlay(target, radius);
}

}  // namespace quorvane::look

#include "focus_ring.moc"
