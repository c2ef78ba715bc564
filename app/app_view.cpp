#include "app/app_view.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWindow>

#include "app/onboarding_sheet.h"
#include "app/sidebar_button.h"
#include "app/ui/components/gallery_view/gallery_view.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/settings_view/settings_view.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

namespace {

using look::SemanticColor;
using look::TextStyle;
using Panel = AppFeature::Panel;

/// The sidebar symbol of each panel.
QString symbolOf(Panel panel) {
    switch (panel) {
        case Panel::generation: return QStringLiteral("wand.and.stars");
        case Panel::gallery: return QStringLiteral("photo.on.rectangle");
        case Panel::settings: return QStringLiteral("gearshape");
    }
    return {};
}

void fillBackground(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, color);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    fillBackground(*line, look::color(SemanticColor::separator));
    return line;
}

}  // namespace

AppView::Panels AppView::Panels::standard() {
    return {
        .generation = [](GenerationStore store) -> QWidget* { return new GenerationView(std::move(store)); },
        .gallery = [](GalleryStore store) -> QWidget* { return new GalleryView(std::move(store)); },
        .settings = [](SettingsStore store) -> QWidget* { return new SettingsView(std::move(store)); },
    };
}

AppView::AppView(Store store, Panels panels, OnboardingView::PhysicalMemory physicalMemory, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      panels_(std::move(panels)),
      physicalMemory_(std::move(physicalMemory)),
      splitter_(new QSplitter(Qt::Horizontal, this)),
      sidebar_(new QWidget),
      detail_(new QWidget),
      detailLayout_(new QVBoxLayout(detail_)) {
    // Sidebar: the product name, a divider, then one row per panel at the top.
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    // A shade darker than the window, as desktop sidebars are.
    QColor sidebarFill = look::color(SemanticColor::windowBackground);
    const QColor shade = look::color(SemanticColor::primary, 0.035);
    sidebarFill = QColor::fromRgbF(sidebarFill.redF() + (shade.redF() - sidebarFill.redF()) * shade.alphaF(),
                                   sidebarFill.greenF() + (shade.greenF() - sidebarFill.greenF()) * shade.alphaF(),
                                   sidebarFill.blueF() + (shade.blueF() - sidebarFill.blueF()) * shade.alphaF());
    fillBackground(*sidebar_, sidebarFill);

    auto* name = look::styledLabel(QStringLiteral("Quorvane"), TextStyle::title2, QFont::DemiBold,
                                   SemanticColor::primary, sidebar_);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    header->addWidget(name);
    header->addStretch(1);

    auto* list = new QVBoxLayout;
    list->setContentsMargins(8, 8, 8, 0);
    list->setSpacing(4);
    for (Panel panel : Panel::allCases) {
        auto* button = new SidebarButton(QString::fromStdString(panel.rawValue()), symbolOf(panel), sidebar_);
        button->setObjectName(QString::fromStdString(panel.rawValue()));
        connect(button, &QAbstractButton::clicked, this,
                [this, panel] { store_.send(AppFeature::Action(AppFeature::PanelSelected{panel})); });
        buttons_[static_cast<std::size_t>(static_cast<Panel::Case>(panel))] = button;
        list->addWidget(button);
    }

    auto* sidebarColumn = new QVBoxLayout(sidebar_);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);
    sidebarColumn->addLayout(header);
    sidebarColumn->addWidget(divider(sidebar_));
    sidebarColumn->addLayout(list);
    sidebarColumn->addStretch(1);

    // Detail: exactly one panel view, filling the column.
    detail_->setMinimumSize(detailMinimumWidth, detailMinimumHeight);
    fillBackground(*detail_, look::color(SemanticColor::windowBackground));
    detailLayout_->setContentsMargins(0, 0, 0, 0);
    detailLayout_->setSpacing(0);

    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detail_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setHandleWidth(1);
    splitter_->setStyleSheet(
        QStringLiteral("QSplitter::handle { background: %1; }").arg(look::css(SemanticColor::separator)));
    splitter_->setSizes({sidebarIdealWidth, std::max(detailMinimumWidth, width() - sidebarIdealWidth)});

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter_);

    // The highlight follows the state, not the click.
    observations_.push_back(store_.observe([](const AppFeature::State& s) { return s.selectedPanel; },
                                           [this](Panel selected) {
                                               for (Panel panel : Panel::allCases)
                                                   sidebarButton(panel).setSelected(panel == selected);
                                           }));
}

AppView::~AppView() {
    observations_.clear();
    if (sheet_) delete sheet_.data();
}

SidebarButton& AppView::sidebarButton(Panel panel) const {
    return *buttons_[static_cast<std::size_t>(static_cast<Panel::Case>(panel))];
}

void AppView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (launched_) return;
    launched_ = true;
    // The start-up sends come first; the panel's own view, made after them, has
    // its appearance (and what it sends then) follow them.
    store_.send(AppFeature::Action(AppFeature::CheckFirstLaunch{}));
    store_.send(AppFeature::Action(AppFeature::Gallery{GalleryFeature::LoadInitialPage{}}));
    store_.send(AppFeature::Action(AppFeature::Settings{SettingsFeature::LoadSettings{}}));
    observations_.push_back(
        store_.observe([](const AppFeature::State& s) { return s.selectedPanel; }, [this](Panel p) { showPanel(p); }));
    observations_.push_back(store_.observe([](const AppFeature::State& s) { return s.showOnboarding; },
                                           [this](bool shown) { presentOnboarding(shown); }));
}

void AppView::showPanel(Panel panel) {
    bool focusWasInPanel = false;
    if (panelView_) {
        // A focus inside the view taken down goes to the new view (below), rather
        // than on to whatever follows in the window's tab order (a sidebar row, say).
        if (QWidget* focus = QApplication::focusWidget(); focus && panelView_->isAncestorOf(focus)) {
            focus->clearFocus();
            focusWasInPanel = true;
        }
        // Taken down later: the change may come from a click inside that very view.
        detailLayout_->removeWidget(panelView_);
        panelView_->hide();
        panelView_->deleteLater();
    }
    QWidget* view = nullptr;
    switch (panel) {
        case Panel::generation:
            view = panels_.generation(store_.scope<GenerationFeature::State, GenerationFeature::Action>(
                [](const AppFeature::State& s) { return &s.generation; },
                [](GenerationFeature::Action a) { return AppFeature::Action(AppFeature::Generation{std::move(a)}); }));
            break;
        case Panel::gallery:
            view = panels_.gallery(store_.scope<GalleryFeature::State, GalleryFeature::Action>(
                [](const AppFeature::State& s) { return &s.gallery; },
                [](GalleryFeature::Action a) { return AppFeature::Action(AppFeature::Gallery{std::move(a)}); }));
            break;
        case Panel::settings:
            view = panels_.settings(store_.scope<SettingsFeature::State, SettingsFeature::Action>(
                [](const AppFeature::State& s) { return &s.settings; },
                [](SettingsFeature::Action a) { return AppFeature::Action(AppFeature::Settings{std::move(a)}); }));
            break;
    }
    panelView_ = view;
    detailLayout_->addWidget(view);
    view->show();
    // Each panel names where a focus handed to it goes (its focus proxy): the
    // prompt, the gallery's search, the settings' tabs.
    if (focusWasInPanel) view->setFocus(Qt::TabFocusReason);
}

void AppView::presentOnboarding(bool shown) {
    if (!shown) {
        // Closed by the state (the onboarding was completed or dismissed): nothing to report.
        if (sheet_) {
            sheet_->dismiss();
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        return;
    }
    if (sheet_) return;
    sheet_ = new OnboardingSheet(
        [this](ModelVariant model) { store_.send(AppFeature::Action(AppFeature::DismissOnboarding{model})); },
        physicalMemory_, window());
    // The window's own actions (Quit), with their shortcuts, while the sheet has the keyboard.
    sheet_->addActions(window()->actions());
    // A window manager keeps a dialog above its window only when that window is on
    // screen first; until then the sheet waits.
    QWindow* main = window()->windowHandle();
    if (main && !main->isExposed()) {
        main->installEventFilter(this);
    } else {
        showOnboardingSheet();
    }
}

void AppView::showOnboardingSheet() {
    if (!sheet_ || sheet_->isVisible()) return;
    sheet_->show();
    sheet_->raise();
    sheet_->activateWindow();
}

bool AppView::eventFilter(QObject* watched, QEvent* event) {
    QWindow* main = window()->windowHandle();
    if (watched == main && event->type() == QEvent::Expose && main->isExposed()) {
        main->removeEventFilter(this);
        // After the window has taken its exposure, not in the middle of it.
        QMetaObject::invokeMethod(this, &AppView::showOnboardingSheet, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quorvane
