// Start-up: the buffer-cache limit fixed at launch whatever the settings hold,
// one main window on the one store, and the delegate bringing the main window
// to the front once it is on screen.

#include "app/quorvane_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QSignalSpy>
#include <QScreen>
#include <QGuiApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <mlx/memory.h>

#include "app/main_window.h"
#include "kit/base/cancellation.h"
#include "tests/app/shell/recording_shell.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/user_defaults_spy.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// The root feature of a user who finished onboarding earlier, its stored values in `defaults`.
AppFeature onboardedFeature(const std::shared_ptr<testing::UserDefaultsSpy>& defaults) {
    defaults->preset("hasCompletedOnboarding", true);
    AppFeature feature;
    feature.dependencies.userDefaults = testing::UserDefaultsSpy::client(defaults);
    feature.settings.dependencies.userDefaults = testing::UserDefaultsSpy::client(defaults);
    return feature;
}

TEST(QuorvaneAppTest, TheBufferCacheLimitIsTwoGibibytesWhateverTheSettingsHold) {
    const std::size_t before = mlx::core::set_cache_limit(123456789);
    testing::TempDir dir;
    auto defaults = std::make_shared<testing::UserDefaultsSpy>();
    defaults->preset("gpuCacheLimit", std::int64_t{512});
    AppFeature feature = onboardedFeature(defaults);
    {
        QuorvaneApp app(feature, dir / "Quorvane.conf");
        app.launch();
        ASSERT_NE(app.mainWindow(), nullptr);
        QTest::qWait(50);
        EXPECT_EQ(app.store().state().settings.gpuCacheLimit, 512);  // read and shown, not applied
        EXPECT_EQ(app.mainWindow()->windowTitle(), QStringLiteral("Quorvane"));
        EXPECT_EQ(app.mainWindow()->size(), QSize(1200, 800));
        EXPECT_EQ(AppDelegate::shared(), &app.appDelegate());
        EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
        EXPECT_EQ(mlx::core::set_cache_limit(before), QuorvaneApp::bufferCacheLimit);
    }
    EXPECT_EQ(QuorvaneApp::bufferCacheLimit, 2147483648u);
}

TEST(QuorvaneAppTest, TheWindowOpensWhereAndAsLargeAsItWasLeft) {
    testing::TempDir dir;
    auto defaults = std::make_shared<testing::UserDefaultsSpy>();
    AppFeature feature = onboardedFeature(defaults);
    const std::filesystem::path settings = dir / "Quorvane.conf";
    const QRect left(140, 90, 1000, 700);
    {
        QuorvaneApp app(feature, settings);
        app.launch();
        EXPECT_EQ(app.mainWindow()->size(), QSize(1200, 800));  // nothing stored yet
        EXPECT_FALSE(app.mainWindow()->testAttribute(Qt::WA_Moved));  // placed by the window manager
        // What is typed first goes to the prompt, not to a sidebar button.
        ASSERT_NE(app.mainWindow()->focusWidget(), nullptr);
        EXPECT_EQ(app.mainWindow()->focusWidget()->accessibleName(), QStringLiteral("Prompt"));
        app.mainWindow()->setGeometry(left);
        // Recorded once the window rests, before any quit (a crash keeps it too).
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return UserDefaultsClient::live(settings).stringForKey(QuorvaneApp::windowGeometryKey).has_value(); },
            3000));
        app.mainWindow()->close();
    }
    QuorvaneApp app(feature, settings);
    app.launch();
    QTest::qWait(20);
    EXPECT_EQ(app.mainWindow()->geometry(), left);
}

// The tests' second screen is a 1366 x 768 laptop's, beside a 1920 x 1080 desktop.
QScreen* laptopScreen() {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->size() == QSize(1366, 768)) return screen;
    return nullptr;
}

TEST(QuorvaneAppTest, AWindowTooLargeForItsScreenIsKeptWithinIt) {
    QScreen* laptop = laptopScreen();
    ASSERT_NE(laptop, nullptr);
    const QRect available = laptop->availableGeometry();
    const auto within = [&](const QMainWindow& window) {
        // The frame's title bar is not known offscreen: 32 pixels are kept for it above.
        return available.contains(QRect(window.geometry().topLeft() - QPoint(0, 32), window.size() + QSize(0, 32)));
    };

    // A first start on the small screen: the default size does not fit its height.
    {
        test::RecordingShell shell(/*onboarded=*/true);
        shell.window().setScreen(laptop);
        shell.window().move(available.topLeft());
        shell.window().keepWithinScreen();
        EXPECT_EQ(shell.window().size(), QSize(1200, 768 - 32));
        EXPECT_TRUE(within(shell.window()));
    }

    // A size and place kept from a larger screen, now partly off the small one.
    testing::TempDir dir;
    auto defaults = std::make_shared<testing::UserDefaultsSpy>();
    const std::filesystem::path settings = dir / "Quorvane.conf";
    {
        QuorvaneApp app(onboardedFeature(defaults), settings);
        app.launch();
        app.mainWindow()->setGeometry(QRect(available.left() + 300, available.top() + 200, 1700, 1000));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return UserDefaultsClient::live(settings).stringForKey(QuorvaneApp::windowGeometryKey).has_value(); },
            3000));
        app.mainWindow()->close();
    }
    QuorvaneApp app(onboardedFeature(defaults), settings);
    app.launch();
    QTest::qWait(20);
    EXPECT_EQ(app.mainWindow()->size(), QSize(1366, 768 - 32));
    EXPECT_TRUE(within(*app.mainWindow()));
}

TEST(QuorvaneAppTest, QuittingDuringARunStopsItAtItsNextCancellationPointAsCancelDoes) {
    testing::TempDir dir;
    auto defaults = std::make_shared<testing::UserDefaultsSpy>();
    AppFeature feature = onboardedFeature(defaults);
    // A run whose every step takes 20 ms and checks for cancellation first, as the pipeline does.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    feature.generation.dependencies.zImageService.generate =
        [started, stepsRun](const GenerationParameters&, bool, const ZImageService::ProgressHandler&,
                            std::stop_token stop) -> GeneratedImage {
        *started = true;
        for (int step = 0; step < 500; ++step) {
            kit::checkCancellation(stop);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++*stepsRun;
        }
        return {};
    };
    auto app = std::make_unique<QuorvaneApp>(feature, dir / "Quorvane.conf");
    app->launch();
    app->store().send(AppFeature::Generation{GenerationFeature::PromptChanged{"a lighthouse"}});
    app->store().send(AppFeature::Generation{GenerationFeature::GenerateTapped{}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return started->load() && stepsRun->load() > 0; }, 5000));
    // Quitting: the windows close, the event loop ends, the application object goes.
    const auto quitAt = std::chrono::steady_clock::now();
    QApplication::closeAllWindows();
    app.reset();
    const auto waited = std::chrono::steady_clock::now() - quitAt;
    EXPECT_LT(stepsRun->load(), 500) << "the run went on to its end";
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the quit waited for more than the step under way";
}

// Work that cannot stop (a read that never returns) does not keep the process
// alive, unseen, once the window has closed.
TEST(QuorvaneAppDeathTest, AQuitEndsTheProcessWhenWorkInProgressCannotStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QuorvaneApp::endProcessWithin(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::seconds(60));  // the stuck work
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "did not stop within 100 ms of quitting");
}

/// A launched delegate over a temporary settings file, with its activations recorded.
struct LaunchedDelegate {
    testing::TempDir dir;
    AppDelegate delegate{dir / "Quorvane.conf"};
    // The spy stores the signal's window argument as a QVariant.
    int widgetType = qRegisterMetaType<QWidget*>();
    QSignalSpy activated{&delegate, &AppDelegate::mainWindowActivated};

    LaunchedDelegate() { delegate.applicationDidFinishLaunching(); }
};

TEST(AppDelegateTest, AMainWindowAlreadyShownIsActivatedOnce) {
    QMainWindow window;
    window.setWindowTitle("Quorvane");
    window.show();
    LaunchedDelegate launched;
    EXPECT_TRUE(launched.activated.wait(1000));
    QTest::qWait(350);  // no retry after success
    ASSERT_EQ(launched.activated.count(), 1);
    EXPECT_EQ(launched.activated.front().front().value<QWidget*>(), &window);
}

TEST(AppDelegateTest, TheSearchGoesOnUntilTheMainWindowIsShownAndTakesNoOtherWindow) {
    QMainWindow other;
    other.setWindowTitle("Quorvane Preferences");
    other.show();
    QMainWindow hidden;  // made but not yet on screen
    hidden.setWindowTitle("Quorvane");
    LaunchedDelegate launched;
    QTest::qWait(350);
    EXPECT_EQ(launched.activated.count(), 0);
    hidden.show();
    EXPECT_TRUE(launched.activated.wait(1000));
    QTest::qWait(250);
    ASSERT_EQ(launched.activated.count(), 1);
    EXPECT_EQ(launched.activated.front().front().value<QWidget*>(), &hidden);
}

}  // namespace
}  // namespace quorvane
