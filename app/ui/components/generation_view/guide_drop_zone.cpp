/*
 * Draws the dashed frame of the guide image's drop zone and calls onBrowse_ on a completed left
 * click or on Space, Return or Enter. Dropping is left to the base class, which is handed onDrop,
 * and its isTargeted() picks the colours at paint time. A click needs a press and then a release,
 * linked by pressed_, while a key acts on its press alone.
 */
#include "app/ui/components/generation_view/guide_drop_zone.h"

#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {
constexpr int zoneHeight = 100;
constexpr qreal cornerRadius = 8;
constexpr qreal outlineWidth = 2;
constexpr qreal dashLength = 6;  // on and off, in points
constexpr int symbolSize = 28;
}  // namespace

GuideDropZone::GuideDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                             QWidget* parent)
    : ImageDropTarget(std::move(onDrop), parent),
      onBrowse_(std::move(onBrowse)) {
    setObjectName(QStringLiteral("guideDropZone"));
    setFixedHeight(zoneHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // In the Tab order, so a keyboard alone can add a guide image.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("Drop an image here"));

    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("photo.badge.plus"), symbolSize, SemanticColor::secondary);
    auto* note =
        look::styledLabel(QStringLiteral("Optional - guides pose, depth, or structure"), TextStyle::caption);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(look::color(SemanticColor::secondary, 0.8))));

    // The texts only show: every click lands on the zone itself.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(2);
    column->addStretch(1);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addSpacing(2);
    column->addWidget(
        look::styledLabel(QStringLiteral("Drop an image here"), TextStyle::subheadline, SemanticColor::secondary),
        0, Qt::AlignHCenter);
    column->addWidget(
        look::styledLabel(QStringLiteral("or click to browse"), TextStyle::caption, SemanticColor::accent), 0,
        Qt::AlignHCenter);
    column->addWidget(note, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Has to come after the column is filled: the labels become children of the zone when its
    // layout takes them in, and findChildren would miss one added later.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GuideDropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor fill = isTargeted() ? look::color(SemanticColor::accent, 0.1) : QColor(Qt::transparent);
    const QColor outline = look::color(isTargeted() ? SemanticColor::accent : SemanticColor::separator);
    look::paintRoundedBox(painter, rect(), fill, cornerRadius);
    look::paintDashedOutline(painter, rect(), outline, outlineWidth, cornerRadius, dashLength);
    if (look::showsFocusRing(*this)) look::paintFocusRing(painter, rect(), cornerRadius);
}

void GuideDropZone::mousePressEvent(QMouseEvent* event) {
    // An ignored press goes on to the parent widget, so other buttons keep whatever meaning they
    // have there.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressed_ = true;
}

void GuideDropZone::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the zone before letting go cancels the click. With a height of 100, y = 99 is
    // still inside and y = 100 is not.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared on the release of any button, and before onBrowse_ runs, so the callback never
    // starts with a press still pending.
    pressed_ = false;
    if (click) onBrowse_();
}

void GuideDropZone::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A held key browses once. Its repeats are still consumed here rather than passed to
            // the base class.
            if (!event->isAutoRepeat()) onBrowse_();
            break;
        default:
            ImageDropTarget::keyPressEvent(event);
    }
}

}  // namespace quorvane
