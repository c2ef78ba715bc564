#pragma once
// A turn of the mouse wheel as the window system delivers it: spontaneous, so Qt
// passes it on to the parents of a control that leaves it unaccepted.
//
//   test::turnWheel(*menu, -1);   // one notch towards the user, over the menu's middle

class QWidget;

namespace quorvane::test {

/// Turns the wheel by `notches` (negative: down) over the middle of `widget`.
void turnWheel(QWidget& widget, int notches);

}  // namespace quorvane::test
