#include "tests/app/support/qt_application.h"

#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include "app/ui/look/theme.h"

namespace quorvane::test {

namespace {

class QtApplicationEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Offscreen windows stand on a desktop's screen (1920 x 1080) with a small
        // laptop screen (1366 x 768) beside it, instead of the platform's default
        // square, so that sizes kept within a screen are a real desktop's.
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if (platform.isEmpty() || platform == "offscreen")
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" QUORVANE_TEST_DATA "/offscreen_screens.json");
        app_ = new QApplication(argc_, argv_);
        QApplication::setApplicationName(QStringLiteral("Quorvane"));
        look::applyTheme(*app_);
    }

    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

    QApplication* app() const { return app_; }

private:
    // QApplication keeps references to argc and argv for its whole life.
    int argc_ = 1;
    char name_[9] = "test_app";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

// GoogleTest owns and runs the environment; gtest_main needs no change.
QtApplicationEnvironment* const environment =
    static_cast<QtApplicationEnvironment*>(testing::AddGlobalTestEnvironment(new QtApplicationEnvironment));

}  // namespace

QApplication& application() {
    QApplication* app = environment->app();
    if (!app) throw std::logic_error("The test QApplication exists only while tests run");
    return *app;
}

}  // namespace quorvane::test
