// The gallery screen over a real image database of 45 saved images, with the real
// thumbnail cache on it: the grid, a selection with its detail panel, the list,
// paging to the end, an empty search and an export. Screenshots go to
// <build>/screenshots/gallery/.

#include "app/ui/components/gallery_view/gallery_view.h"
#include "app/ui/look/focus_ring.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <fmt/format.h>

#include "app/app_view.h"
#include "app/ui/components/error_alert.h"
#include "app/ui/components/gallery_view/empty_gallery_view.h"
#include "app/ui/components/gallery_view/gallery_detail_view.h"
#include "app/ui/components/gallery_view/gallery_grid_view.h"
#include "app/ui/components/gallery_view/gallery_list_view.h"
#include "app/ui/components/gallery_view/gallery_toolbar.h"
#include "app/ui/look/segmented_control.h"
#include "core/services/thumbnail_cache.h"
#include "kit/store/store.h"
#include "tests/app/gallery/gallery_test_support.h"
#include "tests/app/support/fake_view_store.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using State = GalleryFeature::State;
using Store = kit::store::Store<State, GalleryFeature::Action>;

// Images take these in turn, so each of the five is used nine times in 45. That is where the nine
// hits for "fox" come from; "zebra" is in none of them.
const std::array<const char*, 5> subjects = {"a lighthouse on a cliff at dawn", "a red fox in fresh snow",
                                             "a bowl of ramen, studio light", "an old tram in the rain",
                                             "a field of sunflowers under a storm"};

/// A PNG of `size` with a gradient in a colour of its own.
std::vector<std::uint8_t> pngOf(int index, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    // The hue moves 37 degrees per index and wraps at 360, so index 10 gives 370 % 360 = 10. As 37
    // and 360 share no factor, no two of the 45 images start with the same hue.
    gradient.setColorAt(0, QColor::fromHsv((index * 37) % 360, 160, 230));
    gradient.setColorAt(1, QColor::fromHsv((index * 37 + 120) % 360, 200, 120));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(size.height() / 4);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(index));
    // The painter is still in scope at the return, so it has to be ended before the pixels are
    // read for encoding.
    painter.end();
    return test::pngBytes(image);
}

using test::waitFor;

// Fills a database file before each test, then lets the test bring up the store and the screen on
// that same file with showGallery. The connection used for filling is local to the constructor and
// is gone before the screen opens its own.
class GalleryViewTest : public ::testing::Test {
protected:
    GalleryViewTest() {
        DatabaseService database(file, kit::log::Logger("quorvane.database"));
        // Images lie an hour apart: number 0 is 45 hours old and number 44 one hour old. None lies
        // in the future, and the highest number is the newest.
        const auto start = std::chrono::system_clock::now() - 45 * 1h;
        for (int i = 0; i < 45; ++i) {
            GeneratedImage image;
            image.id = fmt::format("IMAGE-{:02}", i);
            // True for 1, 4, 7 and so on up to 43, the image that the first test selects.
            const bool portrait = i % 3 == 1;
            image.width = portrait ? 640 : 1024;
            image.height = portrait ? 1152 : 576;
            // The pixels are a quarter of the recorded size on each side, for example 160 × 288
            // for 640 × 1152. A size label in the panel can therefore be matched to the record and
            // not to the PNG.
            image.imageData = pngOf(i, portrait ? QSize(160, 288) : QSize(256, 144));
            image.thumbnailData = DatabaseService::generateThumbnail(image.imageData, 256);
            // The number makes each prompt unique: image 43 gets subject 43 % 5 = 3, "an old tram
            // in the rain #43".
            image.prompt = fmt::format("{} #{}", subjects[static_cast<std::size_t>(i) % subjects.size()], i);
            image.steps = 9;
            image.createdAt = start + i * 1h;
            database.saveImage(image);
        }
    }

    // The view uses the store, so it goes first. The pool is drained only after both are gone and
    // while the cache, the database path and the directory still exist, because workers may be
    // using them.
    ~GalleryViewTest() override {
        view.reset();
        store.reset();
        QThreadPool::globalInstance()->waitForDone();
    }

    GalleryFeature feature() {
        // Copies the path instead of capturing the fixture, so the function can be called from
        // wherever the service needs it.
        auto open = [path = file] {
            return std::make_shared<DatabaseService>(path, kit::log::Logger("quorvane.database"));
        };
        return GalleryFeature{{
            .databaseService = DatabaseServiceClient::live(std::make_shared<SharedService<DatabaseService>>(open)),
            .savePanel = SavePanelClient::live([this](const std::string& name, const std::vector<ContentType>& types) {
                // Notes what the panel was offered and then answers as a cancelled dialog, so an
                // export can be checked without choosing a file. The vectors must outlive the
                // store, which the destructor sees to.
                suggestedNames.push_back(name);
                offeredTypes = types;
                return std::optional<std::filesystem::path>();  // the user cancels
            }),
            .clock = std::make_shared<kit::store::ContinuousClock>(),
            .thumbnails = thumbnails,
        }};
    }

    /// The screen at `width`, shown, with its first page and thumbnails in.
    void showGallery(int width) {
        // Main-thread work of the store goes through the Qt event queue, so results of loads show
        // up only while a test processes events.
        store = std::make_unique<Store>(State{}, kit::store::reducerOf(feature()), [](std::function<void()> task) {
            QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
        });
        view = std::make_unique<GalleryView>(store->view(), thumbnails);
        view->resize(width, 720);
        view->show();
        // Not loading is also true before the first request, and so is an empty list; a page is in
        // only when both have changed for good.
        waitFor([&] { return !store->state().galleryItems.empty() && !store->state().isLoading; }, "the first page");
        waitForThumbnails();
    }

    void waitForThumbnails() {
        waitFor(
            [&] {
                // Goes through every loaded item, including those scrolled out of sight.
                for (const auto& item : store->state().galleryItems)
                    if (!thumbnails->isCached(item.id)) return false;
                return true;
            },
            "the thumbnails");
        // A cached thumbnail is not yet a painted one; the screenshots need the queued repaints
        // done.
        QTest::qWait(50);  // their repaints
    }

    // The row must be scrolled into view. visualRect is in viewport coordinates, so the click goes
    // to the viewport and not to the view around it.
    void clickRow(GalleryItemsView& items, int row) {
        const QRect cell = items.visualRect(items.model()->index(row, 0));
        QTest::mouseClick(items.viewport(), Qt::LeftButton, {}, cell.center());
    }

    // The order of these members matters: the path is built from the directory and the cache from
    // the path. Destruction runs the other way, so the directory goes last.
    quorvane::testing::TempDir dir{"quorvane-gallery"};
    std::filesystem::path file = dir / "quorvane.db";
    // The cache gets a way to open the file, not an open connection; the images are saved only
    // later, in the constructor body.
    std::shared_ptr<ThumbnailCache> thumbnails = std::make_shared<ThumbnailCache>(
        [path = file] { return std::make_shared<DatabaseService>(path, kit::log::Logger("quorvane.database")); });
    std::vector<std::string> suggestedNames;
    std::vector<ContentType> offeredTypes;
    std::unique_ptr<Store> store;
    std::unique_ptr<GalleryView> view;
};

TEST_F(GalleryViewTest, GridSelectionDetailAndList) {
    (void)test::application();
    showGallery(1000);
    // One page holds 20 images, so the 45 stored ones take three.
    EXPECT_EQ(store->state().galleryItems.size(), 20u);
    EXPECT_EQ(store->state().galleryItems.front().id, "IMAGE-44");  // newest first
    EXPECT_EQ(view->gridView().columnCount(), 4);
    EXPECT_EQ(view->countLabel().text(), "20 of 45 images");
    test::saveScreenshot(*view, "gallery", "grid_1000");

    // Selecting opens a 300-wide panel; the grid narrows from four columns to two.
    clickRow(view->gridView(), 1);
    // The selection itself is in the state before the full record is; the detail arrives with a
    // later load.
    waitFor([&] { return store->state().selectedImageDetail.has_value(); }, "the selected image");
    QTest::qWait(50);
    // Newest first, row 0 is image 44 and row 1 image 43.
    EXPECT_EQ(store->state().selectedItem->id, "IMAGE-43");
    EXPECT_EQ(view->detailView().width(), 300);
    EXPECT_EQ(view->gridView().columnCount(), 2);
    // The panel takes 300 of the 1000, and the 700 left give two columns with thumbnails of 310.
    EXPECT_DOUBLE_EQ(view->gridView().cardThumbnailSize(), 310);
    // Having the record is not enough, since its PNG is decoded separately before the panel can
    // show it.
    waitFor([&] { return view->detailView().imageShown() == GalleryDetailView::ImageShown::fullImage; },
            "the full image decoded");
    EXPECT_EQ(view->detailView().imageArea().height(), 225);
    // Image 43 is a portrait one, as 43 % 3 = 1, so this is its recorded size.
    EXPECT_EQ(view->detailView().sizeLabel().text(), "640 x 1152");
    EXPECT_TRUE(view->detailView().promptLabel().textInteractionFlags() & Qt::TextSelectableByMouse);
    test::saveScreenshot(*view, "gallery", "grid_selected_detail");

    // Export offers the stored PNG under the image's id.
    view->detailView().exportButton().click();
    waitFor([&] { return !suggestedNames.empty(); }, "the save panel");
    EXPECT_EQ(suggestedNames, std::vector<std::string>{"IMAGE-43.png"});
    EXPECT_EQ(offeredTypes, std::vector<ContentType>{ContentType::png()});

    // The list keeps the selection mark on the same item.
    look::SegmentedControl& viewModes = view->toolbar().viewModePicker();
    // Segment 1 is the list. The mode changes during the click, which is why the state is checked
    // without a wait.
    QTest::mouseClick(&viewModes, Qt::LeftButton, {}, viewModes.segmentRect(1).center());
    EXPECT_EQ(store->state().viewMode, State::ViewMode::list);
    QTest::qWait(50);
    // With the panel open, 700 is left for browsing, which gets the smaller thumbnail. Once the
    // panel is closed, the full 1000 gives 70.
    EXPECT_EQ(view->listView().thumbnailSize(), 60);
    test::saveScreenshot(*view, "gallery", "list_selected");

    view->detailView().closeButton().click();
    // The state drops the selection at once, while the panel's disappearance is checked only after
    // events have run.
    EXPECT_FALSE(store->state().selectedItem);
    QTest::qWait(50);
    EXPECT_FALSE(view->detailView().isVisible());
    EXPECT_EQ(view->listView().thumbnailSize(), 70);
    test::saveScreenshot(*view, "gallery", "list_1000");
    // Lets running effects finish so that none is cut off when the fixture takes the store down.
    waitFor([&] { return store->runningEffectCount() == 0; }, "the effects");
}

TEST_F(GalleryViewTest, TheNarrowestPanelWithTheDetailOpenKeepsAUsableSearchField) {
    // The toolbar fits on one row at this width until the panel takes its share, so both
    // arrangements are checked within one test.
    showGallery(AppView::detailMinimumWidth);
    GalleryToolbar& toolbar = view->toolbar();
    EXPECT_FALSE(toolbar.isTwoRows());
    clickRow(view->gridView(), 0);
    waitFor([&] { return store->state().selectedImageDetail.has_value(); }, "the selected image");
    QTest::qWait(50);
    // The pickers wrap under the search field rather than squeeze it.
    EXPECT_TRUE(toolbar.isTwoRows());
    EXPECT_GE(toolbar.searchField().width(), GalleryToolbar::searchMinimumWidth);
    // A widget's own position is relative to its parent, so the button is mapped to the view
    // before it is compared with the panel's left edge.
    const QRect refresh(toolbar.refreshButton().mapTo(view.get(), QPoint()), toolbar.refreshButton().size());
    EXPECT_LE(refresh.right(), view->detailView().x());
    // The top of the button lies below the bottom of the search field, both in toolbar
    // coordinates, which shows that it really moved to a second row.
    EXPECT_GT(toolbar.refreshButton().mapTo(&toolbar, QPoint()).y(), toolbar.searchField().geometry().bottom());
    test::saveScreenshot(*view, "gallery", "narrowest_selected_detail");
    // Closing the panel gives the toolbar its one row back.
    view->detailView().closeButton().click();
    QTest::qWait(50);
    EXPECT_FALSE(toolbar.isTwoRows());
    test::saveScreenshot(*view, "gallery", "narrowest");
    waitFor([&] { return store->runningEffectCount() == 0; }, "the effects");
}

TEST_F(GalleryViewTest, ScrollingToTheEndLoadsEveryPage) {
    showGallery(1000);
    // Reaching the bottom asks for the next page, and each page moves the bottom further down: 20,
    // 40, then 45 images. The limit of 20 rounds makes a stuck load end in the timeout below
    // instead of looping for ever.
    for (int i = 0; i < 20 && store->state().galleryItems.size() < 45; ++i) {
        view->gridView().scrollToBottom();
        QTest::qWait(100);
    }
    waitFor([&] { return store->state().galleryItems.size() == 45 && !store->state().isLoading; }, "every page");
    EXPECT_EQ(view->countLabel().text(), "45 of 45 images");
    // Pages count from zero, so the third one is number 2.
    EXPECT_EQ(store->state().currentPage, 2);
    view->gridView().scrollToBottom();
    waitForThumbnails();
    test::saveScreenshot(*view, "gallery", "grid_end");

    // Another order replaces the list: it starts at its top, not where the last one was.
    ASSERT_GT(view->gridView().verticalScrollBar()->value(), 0);
    view->toolbar().sortPicker().setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the signal is sent by hand.
    emit view->toolbar().sortPicker().activated(1);
    // Falling from 45 back to 20 shows that the list was replaced by a first page and not sorted
    // in place.
    waitFor([&] { return store->state().galleryItems.size() == 20 && !store->state().isLoading; }, "the new order");
    EXPECT_EQ(view->gridView().verticalScrollBar()->value(), 0);
    // Entry 1 of the picker puts the oldest image first.
    EXPECT_EQ(store->state().galleryItems.front().id, "IMAGE-00");
}

TEST_F(GalleryViewTest, ASearchWithNoHitsShowsTheEmptyText) {
    showGallery(1000);
    QTest::keyClicks(&view->toolbar().searchField(), "zebra");
    // The state follows each key at once; only the results take time.
    EXPECT_EQ(store->state().searchText, "zebra");
    waitFor([&] { return store->state().galleryItems.empty() && !store->state().isLoading; }, "the search");
    EXPECT_EQ(view->emptyView().titleLabel().text(), "No images matching 'zebra'");
    EXPECT_FALSE(view->emptyView().hintLabel().isVisible());
    test::saveScreenshot(*view, "gallery", "empty_search");

    // A search that matches shows its rows again, in prompt order once asked for.
    QTest::keyClick(&view->toolbar().searchField(), Qt::Key_A, Qt::ControlModifier);
    // The old text was selected just before, so typing replaces "zebra" instead of adding to it.
    QTest::keyClicks(&view->toolbar().searchField(), "fox");
    waitFor([&] { return !store->state().galleryItems.empty() && !store->state().isLoading; }, "the fox search");
    // The matches are images 1, 6, 11 and so on up to 41, nine in all. The total counts matches,
    // not stored images.
    EXPECT_EQ(store->state().totalCount, 9);
    EXPECT_EQ(view->countLabel().text(), "9 of 9 matching images");  // of 45 stored
    view->toolbar().sortPicker().setCurrentIndex(2);
    emit view->toolbar().sortPicker().activated(2);
    EXPECT_EQ(store->state().sortOrder, State::SortOrder::promptAlphabetical);
    waitFor([&] { return !store->state().galleryItems.empty() && !store->state().isLoading; }, "the sorted page");
    // All nine matches share the same words, so the number decides, compared as text: "#1" comes
    // before "#11" and "#6".
    EXPECT_EQ(store->state().galleryItems.front().prompt, "a red fox in fresh snow #1");
}

TEST_F(GalleryViewTest, DeleteAsksFirstThenRemovesTheRowAndItsCount) {
    showGallery(1000);
    // Kept for the whole test: the same spot serves both for the menu and for the later click, as
    // the cancelled delete leaves the grid as it was.
    const QRect cell = view->gridView().visualRect(view->gridView().model()->index(0, 0));
    const auto openMenu = [&] {
        emit view->gridView().customContextMenuRequested(cell.center());
        QMenu* menu = view->gridView().findChild<QMenu*>();
        EXPECT_NE(menu, nullptr);
        return menu;
    };
    QMenu* menu = openMenu();
    // The lambda returns a value, so it can use only EXPECT; the assertion that stops the test on
    // a null menu has to stand here.
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Delete");
    menu->actions().front()->trigger();

    // Nothing is deleted until the user confirms; Escape keeps the image.
    QMessageBox* confirmation = view->deleteConfirmation();
    // The box exists as soon as the entry is chosen but may become visible later, hence the wait.
    ASSERT_NE(confirmation, nullptr);
    waitFor([&] { return confirmation->isVisible(); }, "the confirmation");
    EXPECT_EQ(confirmation->windowTitle(), "Delete Image?");
    test::saveScreenshot(*confirmation, "gallery", "delete_confirmation");
    QTest::keyClick(confirmation, Qt::Key_Escape);
    // The view lets go of the box only after events have run. A second request needs this to be
    // null first, or the test might pick up the old box.
    waitFor([&] { return view->deleteConfirmation() == nullptr; }, "the cancelled confirmation");
    // Leaves time for a delete that should not happen to show up before the count is checked.
    QTest::qWait(100);
    EXPECT_EQ(store->state().totalCount, 45);

    // The detail panel's "Delete" asks the same; "Delete" deletes.
    QTest::mouseClick(view->gridView().viewport(), Qt::LeftButton, {}, cell.center());
    waitFor([&] { return store->state().selectedItem.has_value(); }, "the selection");
    view->detailView().deleteButton().click();
    confirmation = view->deleteConfirmation();
    ASSERT_NE(confirmation, nullptr);
    QAbstractButton* deleteButton = nullptr;
    // The button is looked up by its label, so its place in the box does not matter.
    for (QAbstractButton* button : confirmation->buttons())
        if (button->text() == "Delete") deleteButton = button;
    ASSERT_NE(deleteButton, nullptr);
    deleteButton->click();
    waitFor([&] { return store->state().totalCount == 44; }, "the delete");
    // Image 44 was at the front, and the next newest takes its place.
    EXPECT_EQ(store->state().galleryItems.front().id, "IMAGE-43");
    EXPECT_FALSE(store->state().selectedItem);
    // One of the 20 loaded rows is gone and no other is fetched to fill the gap, so 19 are loaded
    // out of 44 stored.
    EXPECT_EQ(view->countLabel().text(), "19 of 44 images");
}

TEST_F(GalleryViewTest, TheKeyboardMovesBetweenImagesOpensOneAndAsksToDeleteIt) {
    showGallery(1000);
    // Keyboard focus takes effect only in the active window.
    QApplication::setActiveWindow(view.get());
    GalleryItemsView& grid = view->gridView();
    // Given as if reached with the Tab key, since the focus ring is expected below.
    grid.setFocus(Qt::TabFocusReason);
    grid.setCurrentIndex(grid.model()->index(0, 0));
    QTest::keyClick(&grid, Qt::Key_Right);
    QTest::keyClick(&grid, Qt::Key_Down);  // four columns: the second row's second image
    ASSERT_EQ(grid.currentIndex().row(), 5);
    EXPECT_TRUE(look::showsFocusRing(grid));
    test::saveScreenshot(*view, "gallery", "grid_keyboard_focus");

    QTest::keyClick(&grid, Qt::Key_Return);
    waitFor([&] { return store->state().selectedItem.has_value(); }, "the selection");
    // Row 5 in newest-first order is image 44 − 5 = 39.
    EXPECT_EQ(store->state().selectedItem->id, "IMAGE-39");

    QTest::keyClick(&grid, Qt::Key_Delete);
    QMessageBox* confirmation = view->deleteConfirmation();
    ASSERT_NE(confirmation, nullptr);
    waitFor([&] { return confirmation->isVisible(); }, "the confirmation");
    QTest::keyClick(confirmation, Qt::Key_Escape);  // asked first: Escape keeps the image
    waitFor([&] { return view->deleteConfirmation() == nullptr; }, "the cancelled confirmation");
    // Waits before the count is read, so that a delete started in spite of Escape would be
    // noticed.
    QTest::qWait(50);
    EXPECT_EQ(store->state().totalCount, 45);

    // Deleting from the grid, then from the open image's panel, and closing the
    // panel: the focus stays on the grid at the same place, whose image moved up
    // (or, after Close, the image that was open).
    const auto confirmDeletion = [&](std::int64_t remaining) {
        QMessageBox* asked = view->deleteConfirmation();
        // A fatal assertion in a lambda leaves only the lambda; the test itself carries on with
        // its next line.
        ASSERT_NE(asked, nullptr);
        for (QAbstractButton* button : asked->buttons())
            if (button->text() == "Delete") button->click();
        waitFor([&] { return store->state().totalCount == remaining; }, "the delete");
        // Lets the changes that follow the delete reach the view before the focus and the current
        // row are checked.
        QCoreApplication::processEvents();
    };
    QTest::keyClick(&grid, Qt::Key_Delete);
    confirmDeletion(44);
    EXPECT_EQ(view->focusWidget(), &grid);
    // The position stays and the content moves up: row 5 held image 39 and now holds 38, which
    // Return then opens.
    EXPECT_EQ(grid.currentIndex().row(), 5);
    QTest::keyClick(&grid, Qt::Key_Return);
    // Waits for this id and not just for any selection, so a leftover selection of the deleted
    // image could not pass.
    waitFor([&] { return store->state().selectedItem && store->state().selectedItem->id == "IMAGE-38"; },
            "the next image");
    // The focus is now inside the panel, which closes with the delete. It has to return to the
    // grid, or the keyboard would have nowhere to go on from.
    view->detailView().deleteButton().setFocus(Qt::TabFocusReason);
    QTest::keyClick(&view->detailView().deleteButton(), Qt::Key_Space);
    confirmDeletion(43);
    EXPECT_EQ(view->focusWidget(), &grid);
    ASSERT_EQ(grid.currentIndex().row(), 5);
    // Images 39 and 38 are gone, so after 44 to 40 in rows 0 to 4 comes 37.
    EXPECT_EQ(store->state().galleryItems[5].id, "IMAGE-37");
    QTest::keyClick(&grid, Qt::Key_Right);
    QTest::keyClick(&grid, Qt::Key_Return);
    waitFor([&] { return store->state().selectedItem.has_value(); }, "the selection");
    view->detailView().closeButton().setFocus(Qt::TabFocusReason);
    QTest::keyClick(&view->detailView().closeButton(), Qt::Key_Space);
    EXPECT_EQ(view->focusWidget(), &grid);
    // Closing deletes nothing, so the current row is still the one that Right moved to and Return
    // opened.
    EXPECT_EQ(grid.currentIndex().row(), 6);
    waitFor([&] { return store->runningEffectCount() == 0; }, "the effects");
}

TEST_F(GalleryViewTest, ASearchCountsItsMatchesAtTheNarrowestAndAtADesktopSize) {
    showGallery(1000);
    QTest::keyClicks(&view->toolbar().searchField(), "fox");
    // The total drops from 45 to 9 only with the search's own result, so the first page already on
    // screen cannot satisfy this.
    waitFor([&] { return store->state().totalCount == 9 && !store->state().isLoading; }, "the fox search");
    waitForThumbnails();
    // Measured after the search, when the grid holds the nine matches.
    const QRect cell = view->gridView().visualRect(view->gridView().model()->index(0, 0));
    QTest::mouseClick(view->gridView().viewport(), Qt::LeftButton, {}, cell.center());
    waitFor([&] { return store->state().selectedImageDetail.has_value(); }, "the selection");
    // Goes from the smallest size to a roomier one with the panel open, as the count must neither
    // be shortened nor hidden when space is tight.
    for (const QSize size : {QSize(AppView::detailMinimumWidth, AppView::detailMinimumHeight), QSize(1200, 800)}) {
        view->resize(size);
        QCoreApplication::processEvents();
        EXPECT_EQ(view->countLabel().text(), "9 of 9 matching images");
        EXPECT_TRUE(view->countLabel().isVisible());
        const QString name = QStringLiteral("search_count_%1x%2").arg(size.width()).arg(size.height());
        test::saveScreenshot(*view, "gallery", name);
    }
}

TEST_F(GalleryViewTest, AnErrorShowsAnAlertUntilOk) {
    showGallery(800);
    // A row no longer stored: its delete fails with the database's text.
    store->send(GalleryFeature::DeleteItem{GalleryItem{.id = "GONE"}});
    waitFor([&] { return store->state().errorMessage.has_value(); }, "the error");
    // The alert must be there as soon as the state holds a message, without further events.
    ASSERT_NE(view->errorAlert(), nullptr);
    EXPECT_TRUE(view->errorAlert()->isVisible());
    EXPECT_EQ(view->errorAlert()->windowTitle(), "Error");
    EXPECT_EQ(view->errorAlert()->text(), "Not found: Image with ID GONE not found");
    test::saveScreenshot(*view->errorAlert(), "gallery", "error_alert");
    view->errorAlert()->okButton()->click();
    EXPECT_FALSE(store->state().errorMessage);
    // After OK the alert is hidden but can still be reached, and the message is already cleared
    // from the state.
    EXPECT_FALSE(view->errorAlert()->isVisible());
}

TEST(GalleryViewAppearance, OnlyAnAppearanceOfThePanelLoadsAnEmptyGallery) {
    (void)test::application();
    // Declared before the window, so it outlives the view inside it. What the view sends is read
    // back from its list of sent actions.
    test::FakeViewStore<State, GalleryFeature::Action> store;
    const auto loads = [&] {
        return std::count_if(store.sent.begin(), store.sent.end(), [](const GalleryFeature::Action& action) {
            return std::holds_alternative<GalleryFeature::LoadInitialPage>(action);
        });
    };
    QWidget window;
    // The window is the parent and deletes the view, so no other owner is needed.
    auto* view = new GalleryView(store.view(), sharedThumbnailCache(), &window);
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(loads(), 1);
    // The window minimised and restored: the panel did not appear anew.
    window.showMinimized();
    // Qt may pass hide and show events on to child widgets when the window system minimises and
    // restores a window. Those must not count as a new appearance, and the waits give a wrong load
    // time to be sent.
    QTest::qWait(50);
    window.showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    EXPECT_EQ(loads(), 1);
    // The panel shown again, as the shell does on a switch back.
    view->hide();
    // An explicit hide and show of the panel itself does count, and the load is sent during
    // show(), so no wait is needed.
    view->show();
    EXPECT_EQ(loads(), 2);
}

}  // namespace
}  // namespace quorvane
