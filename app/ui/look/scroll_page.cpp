/*
 * Wraps a page's content in a frameless, vertically scrolling area that fills the page and lets
 * its background show through.
 */
#include "app/ui/look/scroll_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/look/focus_ring.h"

namespace quorvane::look {

// `page` must not have a layout yet. The scroll area takes ownership of `content`.
void setScrollingContent(QWidget& page, QWidget* content, ScrollFocus focus) {
    auto* scroll = new QScrollArea;
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    if (focus == ScrollFocus::controlsOnly) {
        scroll->setFocusPolicy(Qt::NoFocus);
    } else {
        addFocusRing(*scroll, 6);  // a stop of its own shows that it has the focus
    }
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow `setWidget`, which turns this property on.
    content->setAutoFillBackground(false);
    auto* fill = new QVBoxLayout(&page);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(scroll);
}

}  // namespace quorvane::look
