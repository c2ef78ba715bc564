#pragma once
// The gallery's rows as a list, one row per image.

#include "app/ui/components/gallery_view/gallery_item_row.h"
#include "app/ui/components/gallery_view/gallery_items_view.h"
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"

namespace quorvane {

class GalleryListView : public GalleryItemsView {
    Q_OBJECT

public:
    explicit GalleryListView(GalleryItemModel& model, QWidget* parent = nullptr);

    void setDimensions(const GalleryLayoutDimensions& dimensions) override;
    double thumbnailSize() const { return row_.thumbnailSize(); }

private:
    GalleryItemRow row_;
};

}  // namespace quorvane
