/*
 * Derives the sizes as a chain: the panel's width comes from the screen's, the browsing width from
 * what is left, and columns, thumbnails and search field from that. Nothing is cached, so the
 * results follow the two input fields at once.
 */
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

constexpr double minimumGalleryWidth = 300;
constexpr double gridPadding = 32;  // 16 on each side of the grid
constexpr double gridSpacing = 16;
constexpr double cardPadding = 16;  // 8 on each side of a card's content
constexpr double columnStride = 232;
constexpr int maximumColumns = 5;

/// `value` raised to `low`, then lowered to `high`, in that order.
double within(double value, double low, double high) { return std::min(std::max(value, low), high); }

}  // namespace

double GalleryLayoutDimensions::detailPanelWidth() const {
    if (!hasDetailPanel) return 0;
    const double preferred = within(0.3 * totalWidth, 300, 450);
    // A screen of 1200 gives 360. Below 375 the 80 % cap wins over the minimum of 300: 350 gives
    // 280.
    return std::min(0.8 * totalWidth, preferred);
}

double GalleryLayoutDimensions::galleryWidth() const {
    return std::max(totalWidth - detailPanelWidth(), minimumGalleryWidth);
}

std::vector<GalleryLayoutDimensions::GridColumn> GalleryLayoutDimensions::gridColumns() const {
    // One spacing is added because n columns have only n - 1 gaps. A browsing width of 1000 gives
    // 984 / 232 = 4.24, so 4 columns.
    const double fitting = std::trunc((galleryWidth() - gridPadding + gridSpacing) / columnStride);
    const int count = static_cast<int>(within(fitting, 1, maximumColumns));
    return std::vector<GridColumn>(static_cast<std::size_t>(count));
}

double GalleryLayoutDimensions::cardThumbnailSize() const {
    const double columns = static_cast<double>(gridColumns().size());
    // With 1000 and 4 columns: (1000 - 32 - 48) / 4 - 16 = 214. gridColumns() returns at least one
    // column, so the division is defined.
    const double side = (galleryWidth() - gridPadding - gridSpacing * (columns - 1)) / columns - cardPadding;
    return std::max(side, 150.0);
}

double GalleryLayoutDimensions::detailImageHeight() const {
    if (!hasDetailPanel) return 200;
    return within(0.75 * detailPanelWidth(), 200, 400);
}

double GalleryLayoutDimensions::searchFieldWidth() const { return within(0.35 * galleryWidth(), 150, 400); }

double GalleryLayoutDimensions::listThumbnailSize() const {
    const double width = galleryWidth();
    // The limits are exclusive: exactly 1000 gives 70 and exactly 700 gives 60.
    if (width > 1000) return 80;
    if (width > 700) return 70;
    return 60;
}

}  // namespace quorvane
