#include "app/ui/components/gallery_view/gallery_list_view.h"

#include <QTimer>

namespace quorvane {

GalleryListView::GalleryListView(GalleryItemModel& model, QWidget* parent) : GalleryItemsView(model, parent) {
    setViewMode(QListView::ListMode);
    setSpacing(0);
    setItemDelegate(&row_);
    // Rows say how long ago each image was made; keep that current.
    auto* clock = new QTimer(this);
    connect(clock, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    clock->start(60'000);
}

void GalleryListView::setDimensions(const GalleryLayoutDimensions& dimensions) {
    if (dimensions.listThumbnailSize() == row_.thumbnailSize()) return;
    row_.setThumbnailSize(dimensions.listThumbnailSize());
    scheduleDelayedItemsLayout();
}

}  // namespace quorvane
