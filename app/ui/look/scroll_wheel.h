#pragma once
// Controls inside a scrolling pane (menus, sliders, spin boxes) take the mouse
// wheel only once the user has clicked or tabbed into them; until then the wheel
// scrolls the pane, so scrolling past a control never changes a setting.

class QWidget;

namespace quorvane::look {

/// Gives `control` the strong focus policy (a click or Tab focuses it, the wheel
/// does not) and passes wheel events on to its parents while it has no focus.
void wheelOnlyWhenFocused(QWidget& control);

}  // namespace quorvane::look
