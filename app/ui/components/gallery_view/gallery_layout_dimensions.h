#pragma once
// Every size of the gallery screen that follows the window's width, derived from
// the screen's measured width and whether the detail panel is open. A plain value:
// the screen builds one per layout pass and hands it to the toolbar, the grid, the
// list and the detail panel. Lengths are in device-independent pixels.

#include <optional>
#include <vector>

namespace quorvane {

struct GalleryLayoutDimensions {
    /// One column of the image grid: flexible, at least `minimumWidth` wide, with
    /// `spacing` to the next column.
    struct GridColumn {
        double minimumWidth = 10;
        std::optional<double> maximumWidth{};
        double spacing = 16;

        bool operator==(const GridColumn&) const = default;
    };

    /// Width of the whole screen: browsing column plus detail panel.
    double totalWidth = 0;
    /// True while an item is selected, so the detail panel sits beside the browsing column.
    bool hasDetailPanel = false;

    /// 30 % of the screen held between 300 and 450, but never more than 80 % of it; 0 without the panel.
    double detailPanelWidth() const;
    /// What the panel leaves of the screen, at least 300 even when that overflows the screen.
    double galleryWidth() const;
    /// One to five columns, one more for every 232 of browsing width.
    std::vector<GridColumn> gridColumns() const;
    /// Side of a grid card's square thumbnail (and width of its text block), at least 150.
    double cardThumbnailSize() const;
    /// Height of the image area in the detail panel: 0.75 of the panel's width within 200…400.
    double detailImageHeight() const;
    /// Largest width of the toolbar's search field: 0.35 of the browsing width within 150…400.
    double searchFieldWidth() const;
    /// Side of a list row's square thumbnail: 80, 70 or 60 as the browsing column narrows.
    double listThumbnailSize() const;

    bool operator==(const GalleryLayoutDimensions&) const = default;
};

}  // namespace quorvane
