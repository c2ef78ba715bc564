#pragma once
// The one QApplication of test_app.
//
// Usage: nothing to do. Linking this file into test_app registers a GoogleTest
// environment that creates the QApplication before the first test runs (on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise), applies the
// application's theme so screenshots show the real look, and deletes it after
// the last test. Widget tests just create their widgets:
//
//   TEST(MyViewTest, Shows) {
//       MyView view;                         // a QApplication exists already
//       QTest::mouseClick(...);
//       test::saveScreenshot(view, "my_area", "initial");
//   }
//
// Never create a QApplication (or QGuiApplication) yourself, and create no
// widget at static-initialisation time. `test::application()` returns the
// instance where a test needs it (to process events, say).

class QApplication;

namespace quorvane::test {

/// The application created for the test run.
QApplication& application();

}  // namespace quorvane::test
