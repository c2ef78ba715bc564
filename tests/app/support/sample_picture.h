#pragma once
// A picture worth looking at in screenshots, drawn in code: a sky, a sun and hills.

#include <QImage>

namespace quorvane::test {

QImage landscape(QSize size = {600, 400});

}  // namespace quorvane::test
