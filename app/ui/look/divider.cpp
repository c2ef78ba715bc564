/*
 * Makes the line from a frame whose thickness is fixed in one direction only, so the layout sets
 * its length; the colour comes from the style sheet's background, with the border turned off.
 */
#include "app/ui/look/divider.h"

#include <QFrame>

#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

QFrame* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(SemanticColor::separator)));
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
    } else {
        line->setFixedWidth(1);
    }
    return line;
}

}  // namespace quorvane::look
