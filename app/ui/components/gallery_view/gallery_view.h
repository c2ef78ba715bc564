#pragma once
// The "Gallery" panel: a browsing column (toolbar, then the loading placeholder,
// the empty placeholder or the results as a grid or a list with a count line) and,
// while an image is selected, the detail panel to its right. Every size follows the
// screen's width through `GalleryLayoutDimensions`. Failures in the state show in
// an "Error" alert whose "OK" dismisses them. Deleting an image asks first.

#include <memory>
#include <optional>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/features/gallery/gallery_feature.h"
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QStackedWidget;

namespace quorvane {

class EmptyGalleryView;
class ErrorAlert;
class GalleryDetailView;
class GalleryGridView;
class GalleryItemModel;
class GalleryListView;
class GalleryToolbar;
class ThumbnailCache;

class GalleryView : public QWidget {
    Q_OBJECT

public:
    using Store = kit::store::ViewStore<GalleryFeature::State, GalleryFeature::Action>;

    /// `thumbnails`: where cards, rows and the detail panel load thumbnails from.
    explicit GalleryView(Store store, std::shared_ptr<ThumbnailCache> thumbnails = sharedThumbnailCache(),
                         QWidget* parent = nullptr);
    ~GalleryView() override;

    /// The sizes in force, from the current width and selection.
    GalleryLayoutDimensions dimensions() const;

    // The parts, for tests.
    GalleryToolbar& toolbar() const { return *toolbar_; }
    GalleryGridView& gridView() const { return *grid_; }
    GalleryListView& listView() const { return *list_; }
    GalleryDetailView& detailView() const { return *detail_; }
    EmptyGalleryView& emptyView() const { return *empty_; }
    QWidget& loadingView() const { return *loading_; }
    QWidget& resultsView() const { return *results_; }
    QLabel& countLabel() const { return *count_; }
    ErrorAlert* errorAlert() const { return alert_; }
    /// The open "Delete Image?" confirmation, if any.
    QMessageBox* deleteConfirmation() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Content;

    void render(const Content& content);
    void renderDetail();
    void renderError(const std::optional<std::string>& message);
    void applyDimensions();
    /// Asks before deleting `item`; "Delete" sends the deletion, "Cancel" nothing.
    void confirmDelete(const GalleryItem& item);

    Store store_;
    GalleryItemModel* model_;
    QWidget* browsing_;
    GalleryToolbar* toolbar_;
    QStackedWidget* contents_;
    QWidget* loading_;
    EmptyGalleryView* empty_;
    QWidget* results_;
    QStackedWidget* presentations_;
    GalleryGridView* grid_;
    GalleryListView* list_;
    QLabel* pageHourglass_;
    QLabel* count_;
    QWidget* detailDivider_;
    GalleryDetailView* detail_;
    ErrorAlert* alert_ = nullptr;
    QPointer<QMessageBox> deleteConfirmation_;
    /// The selected item as the detail panel was last built for it.
    std::optional<GalleryItem> shownItem_;
    std::vector<kit::store::Observation> observations_;
};

}  // namespace quorvane
