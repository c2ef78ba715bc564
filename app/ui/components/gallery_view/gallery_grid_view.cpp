#include "app/ui/components/gallery_view/gallery_grid_view.h"

#include <QResizeEvent>
#include <QStyle>

namespace quorvane {

GalleryGridView::GalleryGridView(GalleryItemModel& model, QWidget* parent) : GalleryItemsView(model, parent) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setSpacing(0);
    setItemDelegate(&card_);
}

void GalleryGridView::setDimensions(const GalleryLayoutDimensions& dimensions) {
    const int columns = static_cast<int>(dimensions.gridColumns().size());
    const double size = dimensions.cardThumbnailSize();
    if (columns == columns_ && size == thumbnailSize_) return;
    columns_ = columns;
    thumbnailSize_ = size;
    updateCells();
}

void GalleryGridView::resizeEvent(QResizeEvent* event) {
    GalleryItemsView::resizeEvent(event);
    updateCells();
}

void GalleryGridView::updateCells() {
    // Columns share the width the list lays out in: the viewport less the room it
    // keeps for a scroll bar (kept whether or not one shows). Each card sits centred
    // in its column.
    const int layoutWidth =
        maximumViewportSize().width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 2;
    const int cellWidth = std::max(1, layoutWidth / columns_);
    card_.setMetrics(thumbnailSize_, cellWidth);
    scheduleDelayedItemsLayout();
}

}  // namespace quorvane
