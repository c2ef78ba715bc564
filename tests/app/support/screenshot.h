#pragma once
// Screenshots of widgets for people to look at: PNG files under the build
// folder, <build>/screenshots/<area>/<name>.png.
//
//   const QString path = test::saveScreenshot(view, "onboarding", "page1_full");
//   EXPECT_EQ(QImage(path).size(), view.size());
//
// The widget is shown first when it is hidden (on the offscreen platform nothing
// appears) and pending events are processed, so its layout is final.

#include <QString>

class QWidget;

namespace quorvane::test {

/// The build folder: the nearest folder above the test program holding CMakeCache.txt.
QString buildFolder();

/// <build>/screenshots/<area>/<name>.png, its folder created; throws when it cannot be.
QString screenshotPath(const QString& area, const QString& name);

/// Writes `widget.grab()` as PNG and returns the file's path; throws when it cannot write.
QString saveScreenshot(QWidget& widget, const QString& area, const QString& name);

}  // namespace quorvane::test
