#pragma once
// A one-pixel separator line between sections or panes.

#include <Qt>

class QWidget;

namespace quorvane::look {

/// A horizontal line (between stacked sections) or a vertical one (between panes).
QWidget* divider(Qt::Orientation orientation = Qt::Horizontal);

}  // namespace quorvane::look
