/*
 * Draws and drives a row of segments inside one widget, in a filled or a raised look, and presents
 * them to screen readers as a group of radio buttons. Mouse releases, arrow keys and accessible
 * presses all end in choose(), which only emits a signal; the stored selection moves when
 * setSelectedIndex() is called from outside. Painting, hit testing, tips and accessible rectangles
 * take their geometry from segmentRect(), so they agree on where a segment lies. Segments are
 * known by index throughout, with -1 meaning none.
 */
#include "app/ui/look/segmented_control.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QHelpEvent>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QToolTip>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

constexpr int segmentPadding = 10;
constexpr int verticalPadding = 4;
constexpr qreal cornerRadius = 6;

// The raised look: segments inset on the track, each with a hairline border.
constexpr int trackInset = 2;
constexpr int raisedSpacing = 2;
constexpr int raisedVerticalPadding = 3;
constexpr int iconGap = 2;
constexpr qreal trackRadius = 7;
constexpr qreal raisedRadius = 5;

/// One segment to assistive technology: a radio button of the control's group.
class SegmentAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    SegmentAccessible(SegmentedControl* control, int index) : control_(control), index_(index) {}

    // The QPointer turns null once the control is destroyed, so an interface that a screen reader
    // still holds reports itself invalid instead of reaching a dead widget.
    bool isValid() const override { return control_ && index_ < control_->count(); }
    // A segment is no QObject, so Qt cannot look its interface up by object;
    // SegmentedControlAccessible registers it and keeps its id instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return control_ ? control_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(control_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }

    QString text(QAccessible::Text kind) const override {
        if (!isValid()) return {};
        if (kind == QAccessible::Name) return control_->segmentName(index_);
        // A titled segment's tip says more than its title.
        if (kind == QAccessible::Description && !control_->title(index_).isEmpty())
            return control_->segmentToolTip(index_);
        // An icon-only segment asked for its description also ends here: its tip already serves as
        // its name and would otherwise be read out twice.
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        const QRect local = control_->segmentRect(index_);
        // Assistive technology works in screen coordinates. Only the corner needs mapping, as the
        // size is the same in both systems.
        return QRect(control_->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.checkable = true;
        state.checked = control_->selectedIndex() == index_;
        state.disabled = !control_->isEnabled();
        state.invisible = !control_->isVisible();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters: the action interface is the second base class, so its address differs
        // from that of the object, and a plain conversion to void* would hand Qt the wrong
        // pointer.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Qt keeps mouse and key input from a disabled widget, but this call arrives directly, so
        // the enabled state has to be checked here.
        if (name == pressAction() && isValid() && control_->isEnabled()) control_->activateSegment(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<SegmentedControl> control_;
    int index_;
};

/// The control to assistive technology: a group whose children are its segments.
class SegmentedControlAccessible : public QAccessibleWidget {
public:
    explicit SegmentedControlAccessible(SegmentedControl* control)
        : QAccessibleWidget(control, QAccessible::Grouping) {}
    ~SegmentedControlAccessible() override {
        // The segment interfaces belong to no QObject whose end would remove them from Qt's
        // registry, so they are deleted here by id.
        for (QAccessible::Id id : segments_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return control()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= control()->count()) return nullptr;
        // Interfaces are made on demand and in order, so that a position in segments_ equals the
        // segment's index: a first request for child 2 registers 0, 1 and 2. Later requests return
        // the same objects, which lets indexOfChild() compare pointers. The vector is mutable
        // because Qt asks through a const method.
        while (static_cast<int>(segments_.size()) <= index) {
            auto* segment = new SegmentAccessible(control(), static_cast<int>(segments_.size()));
            segments_.push_back(QAccessible::registerAccessibleInterface(segment));
        }
        return QAccessible::accessibleInterface(segments_[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t i = 0; i < segments_.size(); ++i)
            if (QAccessible::accessibleInterface(segments_[i]) == child) return static_cast<int>(i);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = control()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < control()->count(); ++i)
            if (control()->segmentRect(i).contains(local)) return child(i);
        // A point in the gap between raised segments or on the rim of the track belongs to no
        // child.
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        // Keyboard focus rests on the control as a whole, so the selected segment stands in as the
        // focused child. With nothing selected, child(-1) gives null.
        return control()->hasFocus() ? child(control()->selectedIndex()) : nullptr;
    }

private:
    SegmentedControl* control() const { return static_cast<SegmentedControl*>(widget()); }
    mutable std::vector<QAccessible::Id> segments_;
};

QAccessibleInterface* segmentedControlAccessible(const QString&, QObject* object) {
    auto* control = qobject_cast<SegmentedControl*>(object);
    // Returning null for other objects lets Qt go on to its other factories.
    return control ? new SegmentedControlAccessible(control) : nullptr;
}

}  // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent), titles_(titles) {
    // The static initialiser runs once, with the first control built, so the factory is not
    // installed again for each further one.
    static const bool accessible = [] {
        QAccessible::installFactory(segmentedControlAccessible);
        return true;
    }();
    (void)accessible;
    // Tab reaches the control but a click does not, so choosing a segment with the mouse leaves
    // the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

SegmentedControl::SegmentedControl(const QStringList& titles, const QList<QIcon>& icons, Style style, QWidget* parent)
    : SegmentedControl(titles, parent) {
    icons_ = icons;
    style_ = style;
    // Without tracking, move events arrive only while a button is held and hovered_ would not
    // follow the pointer. Only the raised look paints the hover.
    setMouseTracking(style_ == Style::raised);
}

void SegmentedControl::setSegmentToolTip(int index, const QString& text) {
    // An index out of range is ignored. The list starts empty and is padded to count() before the
    // assignment below, which needs an existing element.
    if (index < 0 || index >= count()) return;
    while (toolTips_.size() < count()) toolTips_.append(QString());
    toolTips_[index] = text;
}

bool SegmentedControl::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = segmentToolTip(segmentAt(help->pos()));
        // The tip is empty for a segment that has none and also between segments, where
        // segmentAt() gives -1 and the lookup falls back to an empty string. A tip still showing
        // from a neighbour is taken down.
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Given the segment's rectangle, Qt hides the tip as soon as the pointer leaves it, so
            // one segment's tip does not linger over the next.
            QToolTip::showText(help->globalPos(), tip, this, segmentRect(segmentAt(help->pos())));
        }
        return true;
    }
    return QWidget::event(event);
}

int SegmentedControl::iconExtent() const {
    // Zero means the control has no icons at all, and sizeHint() then reserves no room for them.
    return icons_.isEmpty() ? 0 : style()->pixelMetric(QStyle::PM_ButtonIconSize, nullptr, this);
}

void SegmentedControl::setSelectedIndex(int index) {
    index = (index >= 0 && index < count()) ? index : -1;
    if (index == selected_) return;
    // The new index is stored before the events go out, because a listener reads the current value
    // back through SegmentAccessible::state().
    const int previous = std::exchange(selected_, index);
    update();
    if (!QAccessible::isActive()) return;
    QAccessible::State checked;
    checked.checked = true;
    // Both the segment that lost the selection and the one that gained it have changed. The state
    // in the event names the flag that changed, not its new value, so the same one serves both.
    // Going from -1 to 2 reports only segment 2.
    for (const int changed : {previous, selected_}) {
        if (changed < 0) continue;
        QAccessibleStateChangeEvent event(this, checked);
        event.setChild(changed);
        QAccessible::updateAccessibility(&event);
    }
}

QString SegmentedControl::segmentName(int index) const {
    const QString title = this->title(index);
    return title.isEmpty() ? segmentToolTip(index) : title;
}

QRect SegmentedControl::segmentRect(int index) const {
    if (index < 0 || index >= count()) return {};
    if (style_ == Style::raised) {
        const QRect track = rect().adjusted(trackInset, trackInset, -trackInset, -trackInset);
        const int room = track.width() - raisedSpacing * (count() - 1);
        // Each edge is computed from the whole room rather than by adding up a rounded width, so
        // no pixels are left over at the end. A control 200 wide with three segments has a track
        // of 196 and a room of 192: the segments start at 2, 68 and 134, each 64 wide with 2
        // between them, and the last ends at the track's edge.
        const int left = track.left() + room * index / count() + raisedSpacing * index;
        const int right = track.left() + room * (index + 1) / count() + raisedSpacing * index;
        return QRect(left, track.top(), right - left, track.height());
    }
    // A width that does not divide evenly is spread over the segments: 100 pixels for three give
    // 33, 33 and 34, without gaps or overlap.
    const int left = width() * index / count();
    const int right = width() * (index + 1) / count();
    return QRect(left, 0, right - left, height());
}

QSize SegmentedControl::sizeHint() const {
    int widest = 0;
    for (const QString& title : titles_) widest = std::max(widest, fontMetrics().horizontalAdvance(title));
    if (style_ == Style::raised) {
        const int icon = iconExtent();
        // Every segment gets the width of the widest title, since all are drawn equally wide. The
        // extra 2 is one border pixel on each side, which paintRaised() leaves free again. A
        // widest title of 40 with an icon of 16 gives 40 + 20 + 2 + 16 + 2 = 80, and three such
        // segments ask for 240 + 4 + 4 = 248.
        const int segment = widest + 2 * segmentPadding + 2 + (icon > 0 ? icon + (widest > 0 ? iconGap : 0) : 0);
        const int content = std::max({16, icon, fontMetrics().height()});
        return {std::max(1, count()) * segment + raisedSpacing * std::max(0, count() - 1) + 2 * trackInset,
                content + 2 * raisedVerticalPadding + 2 + 2 * trackInset};
    }
    return {std::max(1, count()) * (widest + 2 * segmentPadding), fontMetrics().height() + 2 * verticalPadding + 2};
}

// Only the padding counts here: titles may shrink to nothing, as painting elides them.
QSize SegmentedControl::minimumSizeHint() const { return {count() * 2 * segmentPadding, sizeHint().height()}; }

int SegmentedControl::segmentAt(const QPoint& pos) const {
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).contains(pos)) return i;
    }
    return -1;
}

void SegmentedControl::choose(int index) {
    // Callers rely on these checks: they pass -1 for a point outside every segment, and an index
    // one past either end from the arrow keys. The selected segment is turned away too, so
    // pressing it again emits nothing.
    if (index < 0 || index >= count() || index == selected_) return;
    emit activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    // Other buttons get QWidget's default handling, which leaves the event to the parents.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = segmentAt(event->position().toPoint());
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const int released = segmentAt(event->position().toPoint());
    // The pressed state is cleared before choose() emits, so a slot that repaints or changes the
    // control finds the press already over.
    const int pressed = std::exchange(pressed_, -1);
    update();
    // A press on one segment released over another is a cancelled click. If both ends miss the
    // segments, -1 equals -1, and choose() refuses it.
    if (released == pressed) choose(released);
}

void SegmentedControl::mouseMoveEvent(QMouseEvent* event) {
    const int over = segmentAt(event->position().toPoint());
    // Moves within one segment change nothing visible, so a repaint is asked for only when the
    // pointer crosses into another segment or a gap.
    if (over != hovered_) {
        hovered_ = over;
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void SegmentedControl::leaveEvent(QEvent* event) {
    // No move event follows once the pointer is outside, so without this the last segment would
    // stay highlighted.
    hovered_ = -1;
    update();
    QWidget::leaveEvent(event);
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    // With nothing selected, the start lies just outside the row: of four segments, Left starts
    // from 4 and chooses 3, while Right starts from -1 and chooses 0. At either end the next step
    // falls out of range, so the selection does not wrap round.
    const int from = selected_ < 0 ? (event->key() == Qt::Key_Left ? count() : -1) : selected_;
    switch (event->key()) {
        case Qt::Key_Left: choose(from - 1); break;
        case Qt::Key_Right: choose(from + 1); break;
        default: QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (style_ == Style::raised) {
        paintRaised(painter);
    } else {
        paintFilled(painter);
    }
}

void SegmentedControl::paintRaised(QPainter& painter) {
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), trackRadius, trackRadius);
    painter.fillPath(track, color(SemanticColor::primary, 0.07));

    const int icon = iconExtent();
    for (int i = 0; i < count(); ++i) {
        // The half-pixel inset puts the one-pixel border on pixel centres; on whole coordinates
        // antialiasing would smear it over two rows.
        const QRectF segment = QRectF(segmentRect(i)).adjusted(0.5, 0.5, -0.5, -0.5);
        if (i == selected_) {
            painter.setPen(QPen(color(SemanticColor::separator), 1));
            painter.setBrush(color(SemanticColor::controlBackground));
            painter.drawRoundedRect(segment, raisedRadius, raisedRadius);
        } else if (i == hovered_ || i == pressed_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color(SemanticColor::primary, 0.05));
            painter.drawRoundedRect(segment, raisedRadius, raisedRadius);
        }

        // Icon and title side by side, centred together.
        const QRect content = segmentRect(i).adjusted(segmentPadding + 1, 0, -segmentPadding - 1, 0);
        // A list of icons shorter than the titles yields a null icon here, and that title is then
        // centred alone.
        const QIcon segmentIcon = icons_.value(i);
        const int iconRoom = segmentIcon.isNull() ? 0 : icon + (titles_[i].isEmpty() ? 0 : iconGap);
        // The icon keeps its size and the title gives way. In a segment 80 wide the content is 58,
        // and an icon of 16 with its gap leaves 40 for the text.
        const QString text =
            fontMetrics().elidedText(titles_[i], Qt::ElideRight, std::max(0, content.width() - iconRoom));
        // Measured on the elided text, so the pair is centred by what is really drawn.
        const int width = iconRoom + fontMetrics().horizontalAdvance(text);
        const int left = content.left() + std::max(0, (content.width() - width) / 2);
        if (!segmentIcon.isNull()) {
            const QRect iconRect(left, content.top() + (content.height() - icon) / 2, icon, icon);
            segmentIcon.paint(&painter, iconRect, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        }
        painter.setPen(color(SemanticColor::primary, isEnabled() ? 1.0 : 0.5));
        // QRect::right() is the last pixel inside the rectangle, hence the + 1 to get a full
        // width.
        painter.drawText(QRect(left + iconRoom, content.top(), content.right() - left - iconRoom + 1, content.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    if (showsFocusRing(*this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(color(SemanticColor::accent, 0.6), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), trackRadius, trackRadius);
    }
}

void SegmentedControl::paintFilled(QPainter& painter) {
    const qreal fade = isEnabled() ? 1.0 : 0.5;
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, cornerRadius, cornerRadius);

    painter.fillPath(outline, color(SemanticColor::controlBackground));
    painter.save();
    // Segments are filled as plain rectangles; the clip rounds off the outer corners of the first
    // and the last.
    painter.setClipPath(outline);
    for (int i = 0; i < count(); ++i) {
        const QRect segment = segmentRect(i);
        if (i == selected_) {
            painter.fillRect(segment, color(SemanticColor::accent, fade));
        } else if (i == pressed_) {
            painter.fillRect(segment, color(SemanticColor::separator, 0.8));
        }
        // A hairline between two segments that are both unselected.
        if (i > 0 && i != selected_ && i - 1 != selected_) {
            // The line sits on the left edge of segment i. Of four segments with 1 selected, only
            // the line between 2 and 3 is drawn.
            painter.setPen(QPen(color(SemanticColor::separator), 1));
            painter.drawLine(QPointF(segment.left() + 0.5, segment.top() + 4),
                             QPointF(segment.left() + 0.5, segment.bottom() - 3));
        }
        painter.setPen(i == selected_ ? color(SemanticColor::white) : color(SemanticColor::primary, fade));
        painter.drawText(segment, Qt::AlignCenter,
                         fontMetrics().elidedText(titles_[i], Qt::ElideRight, segment.width() - 8));
    }
    // The clip must go before the outline is drawn, since it runs along the middle of that line
    // and would cut off its outer half.
    painter.restore();

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(showsFocusRing(*this) ? color(SemanticColor::accent, 0.6) : color(SemanticColor::separator, 1.3), 1));
    painter.drawPath(outline);
}

}  // namespace quorvane::look
