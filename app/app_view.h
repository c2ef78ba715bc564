#pragma once
// The main window's content: a sidebar with the product name and one row per
// panel, and a detail area showing the selected panel's own view on its part of
// the root store. When first shown it sends the three start-up actions; while
// the root state asks for it, it presents the onboarding as a window-modal sheet,
// a transient of the main window put up once that window is on screen.
// It reads only `selectedPanel` and `showOnboarding` and changes nothing itself:
// every change goes to the store as an action.

#include <array>
#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/features/app_feature/app_feature.h"
#include "app/onboarding_sheet.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/onboarding_view/onboarding_view.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QSplitter;
class QVBoxLayout;

namespace quorvane {

class SidebarButton;

class AppView : public QWidget {
    Q_OBJECT

public:
    using Store = kit::store::ViewStore<AppFeature::State, AppFeature::Action>;
    using GenerationStore = kit::store::ViewStore<GenerationFeature::State, GenerationFeature::Action>;
    using GalleryStore = kit::store::ViewStore<GalleryFeature::State, GalleryFeature::Action>;
    using SettingsStore = kit::store::ViewStore<SettingsFeature::State, SettingsFeature::Action>;

    /// The makers of the three panels' views, each given its panel's scoped store.
    struct Panels {
        std::function<QWidget*(GenerationStore)> generation;
        std::function<QWidget*(GalleryStore)> gallery;
        std::function<QWidget*(SettingsStore)> settings;

        /// The application's panel views.
        static Panels standard();
    };

    // Sizes of the two columns, in device-independent pixels. The detail column's
    // minimum is what every panel needs to show all of itself: the generation
    // form, and the preview with its buttons; the window's minimum follows.
    static constexpr int sidebarMinimumWidth = 200;
    static constexpr int sidebarIdealWidth = 220;
    static constexpr int sidebarMaximumWidth = 300;
    static constexpr int detailMinimumWidth = GenerationView::minimumWidth;
    static constexpr int detailMinimumHeight = 540;

    /// `physicalMemory`: what the onboarding's memory note reads (the machine's by default).
    explicit AppView(Store store, Panels panels = Panels::standard(),
                     OnboardingView::PhysicalMemory physicalMemory = {}, QWidget* parent = nullptr);
    ~AppView() override;

    // The parts, for tests.
    SidebarButton& sidebarButton(AppFeature::Panel panel) const;
    QWidget& sidebar() const { return *sidebar_; }
    QWidget& detail() const { return *detail_; }
    QSplitter& splitter() const { return *splitter_; }
    /// The view the detail area shows; null before the view is first shown.
    QWidget* panelView() const { return panelView_; }
    /// The onboarding sheet while it is up.
    OnboardingSheet* onboardingSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    /// Waits for the main window to be on screen before the onboarding sheet goes up.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPanel(AppFeature::Panel panel);
    void presentOnboarding(bool shown);
    void showOnboardingSheet();

    Store store_;
    Panels panels_;
    OnboardingView::PhysicalMemory physicalMemory_;
    QSplitter* splitter_;
    QWidget* sidebar_;
    std::array<SidebarButton*, 3> buttons_{};
    QWidget* detail_;
    QVBoxLayout* detailLayout_;
    QPointer<QWidget> panelView_;
    QPointer<OnboardingSheet> sheet_;
    bool launched_ = false;
    std::vector<kit::store::Observation> observations_;
};

}  // namespace quorvane
