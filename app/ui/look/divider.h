#pragma once
// A hairline between parts of a screen, in the separator colour.

#include <Qt>

class QFrame;
class QWidget;

namespace quorvane::look {

/// A line one pixel thick across the layout it is put in.
QFrame* divider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

}  // namespace quorvane::look
