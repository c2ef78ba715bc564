#pragma once
// A page whose content scrolls vertically when the window is short, drawn on the
// window's own background (no frame, no horizontal scrolling).

class QWidget;

namespace quorvane::look {

/// How the scrolling area takes part in the Tab order.
enum class ScrollFocus {
    /// A stop of its own (arrows and Page keys scroll; the first focus of a page
    /// without a better one goes there rather than to a control the wheel would change).
    tabStop,
    /// None: Tab goes from control to control and the page follows the focus
    /// (a page whose every stop shows its focus).
    controlsOnly,
};

/// Makes `content` the whole of `page`, scrolling.
void setScrollingContent(QWidget& page, QWidget* content, ScrollFocus focus = ScrollFocus::tabStop);

}  // namespace quorvane::look
