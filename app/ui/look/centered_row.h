#pragma once
// Centres a widget at most `maxWidth` wide, narrower when space is short. Unlike a
// centring alignment, wrapped text inside it gets the height its real width needs.

class QHBoxLayout;
class QWidget;

namespace quorvane::look {

QHBoxLayout* centeredRow(QWidget* widget, int maxWidth);

}  // namespace quorvane::look
