#pragma once
// The one main window: titled "Quorvane", the root view as its content, and the
// menu commands. Each command sends exactly one action into a panel feature and
// does nothing else (no panel switch, no look at the state, never disabled).

#include <functional>

#include <QByteArray>
#include <QKeySequence>
#include <QMainWindow>

#include "app/app_view.h"

class QAction;
class QTimer;

namespace quorvane {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int defaultWidth = 1200;
    static constexpr int defaultHeight = 800;

    explicit MainWindow(AppView::Store store, AppView::Panels panels = AppView::Panels::standard(),
                        OnboardingView::PhysicalMemory physicalMemory = {}, QWidget* parent = nullptr);

    AppView& appView() const { return *appView_; }

    /// Called with `saveGeometry()` shortly after the window is moved or resized,
    /// and when it closes, so its size and place can be given back at the next launch.
    void setGeometryRecorder(std::function<void(const QByteArray&)> record) { recordGeometry_ = std::move(record); }
    /// Shrinks the window to its screen's free area (leaving room for a title bar)
    /// and moves it onto that area where it lies partly off it: a first start on a
    /// small screen, or a size and place kept from a larger one.
    void keepWithinScreen();

    // The commands, for tests.
    QAction& checkForUpdatesAction() const { return *checkForUpdates_; }
    QAction& generateImageAction() const { return *generateImage_; }
    QAction& clearPromptAction() const { return *clearPrompt_; }
    QAction& refreshGalleryAction() const { return *refreshGallery_; }

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    /// Quit: closes the sheet in front, then every window.
    void quit();
    void showAbout();
    QAction* command(QMenu& menu, const QString& text, const QKeySequence& shortcut, AppFeature::Action action);

    void geometryChanged();

    AppView::Store store_;
    AppView* appView_;
    std::function<void(const QByteArray&)> recordGeometry_;
    QTimer* geometryTimer_;
    QAction* checkForUpdates_ = nullptr;
    QAction* generateImage_ = nullptr;
    QAction* clearPrompt_ = nullptr;
    QAction* refreshGallery_ = nullptr;
};

}  // namespace quorvane
