#pragma once
// The gallery's rows as a grid of cards: as many columns as the layout metrics
// give for the browsing column's width, each card's thumbnail sized to match.

#include "app/ui/components/gallery_view/gallery_item_card.h"
#include "app/ui/components/gallery_view/gallery_items_view.h"
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"

namespace quorvane {

class GalleryGridView : public GalleryItemsView {
    Q_OBJECT

public:
    explicit GalleryGridView(GalleryItemModel& model, QWidget* parent = nullptr);

    void setDimensions(const GalleryLayoutDimensions& dimensions) override;
    int columnCount() const { return columns_; }
    double cardThumbnailSize() const { return card_.thumbnailSize(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateCells();

    GalleryItemCard card_;
    int columns_ = 1;
    double thumbnailSize_ = 150;
};

}  // namespace quorvane
