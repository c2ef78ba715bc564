// The gallery's width-driven metrics, against a table of worked values and the
// rows at the edges of each band.

#include <gtest/gtest.h>

#include <string>

#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"

namespace quorvane {
namespace {

struct Row {
    double totalWidth;
    bool panel;
    double panelWidth;
    double galleryWidth;
    int columns;
    double cardThumbnail;
    double detailImageHeight;
    double searchFieldWidth;
    double listThumbnail;
};

class LayoutTable : public ::testing::TestWithParam<Row> {};

TEST_P(LayoutTable, MetricsFollowTheWidth) {
    const Row& row = GetParam();
    const GalleryLayoutDimensions dims{row.totalWidth, row.panel};
    EXPECT_NEAR(dims.detailPanelWidth(), row.panelWidth, 0.005);
    EXPECT_NEAR(dims.galleryWidth(), row.galleryWidth, 0.005);
    EXPECT_EQ(dims.gridColumns().size(), static_cast<std::size_t>(row.columns));
    EXPECT_NEAR(dims.cardThumbnailSize(), row.cardThumbnail, 0.005);
    EXPECT_NEAR(dims.detailImageHeight(), row.detailImageHeight, 0.005);
    EXPECT_NEAR(dims.searchFieldWidth(), row.searchFieldWidth, 0.005);
    EXPECT_EQ(dims.listThumbnailSize(), row.listThumbnail);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Gallery, LayoutTable, ::testing::Values(
    //  total  panel  panelW  galleryW cols  card     detailH  search  list
    Row{ 800,  false,   0,    800,     3,   229.333,  200,     280,    70},
    Row{ 800,  true,  300,    500,     2,   210,      225,     175,    60},
    Row{1000,  false,   0,   1000,     4,   214,      200,     350,    70},
    Row{1000,  true,  300,    700,     2,   310,      225,     245,    60},
    Row{1200,  false,   0,   1200,     5,   204.8,    200,     400,    80},
    Row{1200,  true,  360,    840,     3,   242.667,  270,     294,    70},
    Row{1500,  true,  450,   1050,     4,   226.5,    337.5,   367.5,  80},
    Row{2000,  true,  450,   1550,     5,   274.8,    337.5,   400,    80},
    // A narrow screen: the panel takes 80 % and the browsing column keeps its floor of 300.
    Row{ 300,  true,  240,    300,     1,   252,      200,     150,    60},
    Row{ 350,  true,  280,    300,     1,   252,      210,     150,    60},
    // Band edges: 480 gives two columns, 1176 five; 1000 and 700 stay in the lower list band.
    Row{ 480,  false,   0,    480,     2,   200,      200,     168,    60},
    Row{ 479.9, false,  0,    479.9,   1,   431.9,    200,     167.965, 60},
    Row{1176,  false,   0,   1176,     5,   200,      200,     400,    80},
    Row{ 700,  false,   0,    700,     2,   310,      200,     245,    60},
    // A browsing width below the floor: one column, the minimum card, the minimum search field.
    Row{ 100,  false,   0,    300,     1,   252,      200,     150,    60}),
    [](const ::testing::TestParamInfo<Row>& info) {
        return "Width" + std::to_string(static_cast<int>(info.param.totalWidth * 10)) +
               (info.param.panel ? "WithPanel" : "");
    });
// clang-format on

TEST(GalleryLayoutDimensions, ColumnsAreFlexibleWithSpacing) {
    const auto columns = GalleryLayoutDimensions{1000, false}.gridColumns();
    ASSERT_EQ(columns.size(), 4u);
    for (const auto& column : columns) {
        EXPECT_EQ(column.minimumWidth, 10);
        EXPECT_FALSE(column.maximumWidth);
        EXPECT_EQ(column.spacing, 16);
    }
}

TEST(GalleryLayoutDimensions, ANarrowPanelStillGivesTheSmallestDetailImage) {
    // 0.8 × 330 = 264 < 266.67, so 0.75 × 264 = 198 is raised to 200.
    EXPECT_EQ(GalleryLayoutDimensions({330, true}).detailImageHeight(), 200);
}

}  // namespace
}  // namespace quorvane
