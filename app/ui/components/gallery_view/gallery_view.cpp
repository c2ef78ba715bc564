/*
 * Lays out the gallery panel and keeps it in step with the store. Observations pass state changes
 * to the item model, render, renderDetail and renderError, while clicks, scrolling and confirmed
 * deletions go back as actions. The grid and the list share one model, so rows and selection are
 * the same in both. The view has no layout of its own: applyDimensions places the browsing column,
 * the divider and the detail panel by hand from the current width and selection. shownItem_ holds
 * the item the panel is open for, and the panel's buttons act on it.
 */
#include "app/ui/components/gallery_view/gallery_view.h"

#include <tuple>
#include <utility>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/ui/components/error_alert.h"
#include "app/ui/components/gallery_view/empty_gallery_view.h"
#include "app/ui/components/gallery_view/gallery_detail_view.h"
#include "app/ui/components/gallery_view/gallery_grid_view.h"
#include "app/ui/components/gallery_view/gallery_item_model.h"
#include "app/ui/components/gallery_view/gallery_list_view.h"
#include "app/ui/components/gallery_view/gallery_toolbar.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

namespace {

using State = GalleryFeature::State;

QFrame* separator(QFrame::Shape shape, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(look::css(look::SemanticColor::separator)));
    // A horizontal line sits in a layout and needs its height fixed. The vertical one gets its
    // width of 1 from applyDimensions.
    if (shape == QFrame::HLine) line->setFixedHeight(1);
    return line;
}

QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(look::SemanticColor::secondary)));
    return label;
}

QLabel* hourglass(int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    look::setSymbol(*label, QStringLiteral("hourglass"), size, look::color(look::SemanticColor::secondary));
    return label;
}

}  // namespace

/// What decides the browsing column's content.
struct GalleryView::Content {
    // Chooses the loading page while there are no images, and shows the small hourglass under the
    // results otherwise.
    bool isLoading;
    bool empty;
    std::string searchText;
    // The images loaded so far, against `total` in the count line.
    std::size_t count;
    std::int64_t total;
    State::ViewMode viewMode;

    // render uses nothing but these fields, so equal values lead to the same display. A new input
    // to render belongs here too, or a change in it alone would go unnoticed.
    bool operator==(const Content&) const = default;
};

GalleryView::GalleryView(Store store, std::shared_ptr<ThumbnailCache> thumbnails, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      model_(new GalleryItemModel(thumbnails, this)) {
    // Has no place in a layout, so its geometry stays unset until applyDimensions runs.
    browsing_ = new QWidget(this);
    toolbar_ = new GalleryToolbar(store_, browsing_);
    // A focus handed to the panel (a switch made by the app) goes to the search.
    setFocusProxy(&toolbar_->searchField());

    // The three contents of the browsing column.
    contents_ = new QStackedWidget(browsing_);
    loading_ = new QWidget(contents_);
    auto* loadingLayout = new QVBoxLayout(loading_);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(hourglass(QFontMetrics(look::font(look::TextStyle::largeTitle)).height(), loading_), 0,
                             Qt::AlignHCenter);
    loadingLayout->addWidget(secondaryText(tr("Loading..."), loading_));
    loadingLayout->addStretch(1);
    empty_ = new EmptyGalleryView(contents_);

    results_ = new QWidget(contents_);
    presentations_ = new QStackedWidget(results_);
    grid_ = new GalleryGridView(*model_, presentations_);
    list_ = new GalleryListView(*model_, presentations_);
    presentations_->addWidget(grid_);
    presentations_->addWidget(list_);
    // For loading while images are already shown; the large hourglass on the loading page covers
    // the empty case.
    pageHourglass_ = hourglass(16, results_);
    count_ = secondaryText({}, results_);
    look::setTextStyle(*count_, look::TextStyle::caption);
    auto* resultsLayout = new QVBoxLayout(results_);
    resultsLayout->setContentsMargins(0, 0, 0, 8);
    resultsLayout->addWidget(presentations_, 1);
    resultsLayout->addWidget(pageHourglass_, 0, Qt::AlignHCenter);
    resultsLayout->addWidget(count_);

    contents_->addWidget(loading_);
    contents_->addWidget(empty_);
    contents_->addWidget(results_);

    auto* column = new QVBoxLayout(browsing_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(toolbar_);
    column->addWidget(separator(QFrame::HLine, browsing_));
    column->addWidget(contents_, 1);

    detailDivider_ = separator(QFrame::VLine, this);
    // The callbacks read shownItem_ when a button is pressed instead of capturing an item, so one
    // panel serves each selection in turn. The checks cover a press that arrives when nothing is
    // selected.
    detail_ = new GalleryDetailView(thumbnails,
                                    {.onExport =
                                         [this] {
                                             if (shownItem_) store_.send(GalleryFeature::ExportItem{*shownItem_});
                                         },
                                     .onDelete =
                                         [this] {
                                             if (shownItem_) confirmDelete(*shownItem_);
                                         },
                                     .onUsePrompt =
                                         [this] {
                                             if (shownItem_)
                                                 store_.send(GalleryFeature::UseForRegeneration{*shownItem_});
                                         },
                                     .onClose = [this] { store_.send(GalleryFeature::ClearSelection{}); }},
                                    this);

    // Cells turn clicks, their context menu and their coming into view into actions.
    for (GalleryItemsView* view : std::initializer_list<GalleryItemsView*>{grid_, list_}) {
        // The row is turned into an item at once, while it still refers to the model's present
        // contents; the action then carries the item and not a position.
        connect(view, &GalleryItemsView::selectRequested, this,
                [this](int row) { store_.send(GalleryFeature::SelectItem{model_->item(row)}); });
        connect(view, &GalleryItemsView::deleteRequested, this,
                [this](int row) { confirmDelete(model_->item(row)); });
    }
    // Drives paging: the id of the last row goes out when that row comes into view, and the
    // feature decides whether more is to be loaded.
    connect(model_, &GalleryItemModel::lastRowShown, this,
            [this](const QString& id) { store_.send(GalleryFeature::LoadMoreIfNeeded{id.toStdString()}); });

    // Set up last, because the callbacks use the widgets made above. The items and the content
    // come before the detail, since renderDetail reads the model's rows and the current page that
    // those two set.
    observations_.push_back(store_.observe([](const State& s) { return s.galleryItems; },
                                           [this](const std::vector<GalleryItem>& items) { model_->setItems(items); }));
    observations_.push_back(store_.observe(
        [](const State& s) {
            // Filled by position, so the values must stand in the order in which Content declares
            // its fields.
            return Content{s.isLoading,           s.galleryItems.empty(), s.searchText,
                           s.galleryItems.size(), s.totalCount,           s.viewMode};
        },
        [this](const Content& content) { render(content); }));
    // The tuple only decides when to act. renderDetail reads the state itself, as resizeEvent
    // calls it without any value.
    observations_.push_back(store_.observe(
        [](const State& s) { return std::tuple(s.selectedItem, s.selectedImageDetail, s.isLoadingDetail); },
        [this](const auto&) { renderDetail(); }));
    observations_.push_back(store_.observe([](const State& s) { return s.errorMessage; },
                                           [this](const std::optional<std::string>& m) { renderError(m); }));
}

GalleryView::~GalleryView() = default;

// A missing state counts as no selection, which gives the sizes without a detail panel.
GalleryLayoutDimensions GalleryView::dimensions() const {
    const State* state = store_.state();
    return {static_cast<double>(width()), state && state->selectedItem.has_value()};
}

// Picks the page from loading and emptiness together. With 50 of 120 images loaded and another
// page on its way, the results stay visible with the small hourglass and "50 of 120 images"; the
// loading page appears only when there is nothing to show.
void GalleryView::render(const Content& content) {
    if (content.isLoading && content.empty) {
        contents_->setCurrentWidget(loading_);
    } else if (content.empty) {
        empty_->setSearchText(content.searchText);
        contents_->setCurrentWidget(empty_);
    } else {
        contents_->setCurrentWidget(results_);
    }
    // Set even while another page is in front, so the right presentation is there once results
    // appear. The casts give both branches of the conditional one type.
    presentations_->setCurrentWidget(content.viewMode == State::ViewMode::grid ? static_cast<QWidget*>(grid_)
                                                                               : static_cast<QWidget*>(list_));
    pageHourglass_->setVisible(content.isLoading);
    // While searching, the total is of the images that match, not of the gallery.
    count_->setText((content.searchText.empty() ? tr("%1 of %2 images") : tr("%1 of %2 matching images"))
                        .arg(content.count)
                        .arg(content.total));
}

// Brings the panel in line with the selection: the model's mark, visibility, focus, geometry, then
// content. It runs on a change of selection or detail and at every resize, so it must be harmless
// to repeat with the same selection.
void GalleryView::renderDetail() {
    const State& state = *store_.state();
    // The previous item is kept because its id is needed below to find the row that gets the
    // focus.
    const std::optional<GalleryItem> wasShown = std::exchange(shownItem_, state.selectedItem);
    model_->setSelectedId(shownItem_ ? std::optional(shownItem_->id) : std::nullopt);
    // The panel closing with the focus in it (Close, or Delete): the focus goes back
    // to the images, on the one that was open or the one now in the deleted one's
    // place; to the search when no image is left.
    const QWidget* focused = window()->focusWidget();  // also while an alert is the active window
    // Asked before the panel is hidden, since Qt moves the focus away from a widget that gets
    // hidden and the answer would be lost.
    const bool focusInDetail = !shownItem_ && focused && detail_->isAncestorOf(focused);
    detail_->setVisible(shownItem_.has_value());
    if (focusInDetail) {
        if (contents_->currentWidget() == results_) {
            auto* items = static_cast<GalleryItemsView*>(presentations_->currentWidget());
            const std::optional<int> row = wasShown ? model_->rowOf(wasShown->id) : std::nullopt;
            // Without a row for the earlier image, the view keeps the current index it already
            // has.
            if (row) items->setCurrentIndex(model_->index(*row));
            items->setFocus(Qt::OtherFocusReason);
        } else {
            toolbar_->searchField().setFocus(Qt::OtherFocusReason);
        }
    }
    detailDivider_->setVisible(shownItem_.has_value());
    // Opening or closing the panel changes the width left to the browsing column, so the geometry
    // is redone without waiting for a resize.
    applyDimensions();
    if (shownItem_) detail_->setContent(*shownItem_, state.selectedImageDetail, state.isLoadingDetail, dimensions());
}

// The alert is created at the first message and reused afterwards. A cleared message is passed on
// as well, but it does not create an alert just to say that there is no error.
void GalleryView::renderError(const std::optional<std::string>& message) {
    if (!message && !alert_) return;
    if (!alert_) alert_ = new ErrorAlert([this] { store_.send(GalleryFeature::DismissError{}); }, this);
    alert_->present(message);
}

// A deleted image cannot be brought back, so the user confirms first; the
// reducer deletes at once when asked.
void GalleryView::confirmDelete(const GalleryItem& item) {
    // One confirmation at a time: a second request while the box is open is ignored, and the open
    // box keeps its own item.
    if (shownAlert(deleteConfirmation_)) return;
    // The item is captured by value, so the deletion concerns the image the user was asked about
    // even if the selection or the rows change meanwhile.
    deleteConfirmation_ = askToConfirm(this, tr("Delete Image?"),
                                       tr("The image and its settings will be removed from the gallery. "
                                          "This cannot be undone."),
                                       tr("Delete"), [this, item] { store_.send(GalleryFeature::DeleteItem{item}); });
}

void GalleryView::applyDimensions() {
    const GalleryLayoutDimensions dims = dimensions();
    const int galleryWidth = static_cast<int>(dims.galleryWidth());
    // Placed by hand: the browsing column keeps its floor of 300 even when the
    // panel beside it then reaches past the screen's edge.
    browsing_->setGeometry(0, 0, galleryWidth, height());
    // With no panel the two widgets are hidden, and their old geometry does no harm. With a column
    // of 700, the divider is at 700 and the panel starts at 701.
    if (dims.hasDetailPanel) {
        detailDivider_->setGeometry(galleryWidth, 0, 1, height());
        detail_->setGeometry(galleryWidth + 1, 0, static_cast<int>(dims.detailPanelWidth()), height());
    }
    toolbar_->setDimensions(dims);
    // Both presentations get the sizes, including the hidden one, so a switch of view mode needs
    // no new layout pass from here.
    grid_->setDimensions(dims);
    list_->setDimensions(dims);
}

// Loads the first page when the panel is shown with no images. Images already in the state are
// kept as they are, and a gallery that is still empty asks again each time it is shown.
void GalleryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // the window came back, not the panel
    if (store_.state()->galleryItems.empty()) store_.send(GalleryFeature::LoadInitialPage{});
}

void GalleryView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // More than applyDimensions is needed here, because the detail content is also built from the
    // dimensions.
    renderDetail();
}

QMessageBox* GalleryView::deleteConfirmation() const { return shownAlert(deleteConfirmation_); }

}  // namespace quorvane
