#pragma once
// A page whose content scrolls vertically when the window is short, drawn on the
// window's own background (no frame, no horizontal scrolling).

class QWidget;

namespace quorvane::look {

/// Makes `content` the whole of `page`, scrolling.
void setScrollingContent(QWidget& page, QWidget* content);

}  // namespace quorvane::look
