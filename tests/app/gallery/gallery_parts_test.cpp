// The gallery's parts on their own: thumbnails (only the id asked for is ever
// shown), the detail panel's image area and buttons, the empty placeholder, and
// the screen's loading and empty states over a database that answers slowly.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <semaphore>

#include "app/ui/components/gallery_view/async_thumbnail_image.h"
#include "app/ui/components/gallery_view/empty_gallery_view.h"
#include "app/ui/components/gallery_view/gallery_detail_view.h"
#include "app/ui/components/gallery_view/gallery_grid_view.h"
#include "app/ui/components/gallery_view/gallery_item_model.h"
#include "app/ui/components/gallery_view/gallery_texts.h"
#include "app/ui/components/gallery_view/gallery_view.h"
#include "core/services/thumbnail_cache.h"
#include "kit/store/store.h"
#include "tests/app/gallery/gallery_test_support.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using Bytes = ThumbnailCache::Bytes;

using test::waitFor;

// A plain colour survives PNG encoding unchanged, so a single pixel read back later tells which
// id's picture a view holds.
Bytes pngOf(QColor color) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(color);
    return test::pngBytes(image);
}

/// Thumbnails: "red" and "blue" are images, "slow" is green but held until
/// released, "junk" is not an image, and anything else has none.
class ThumbnailTest : public ::testing::Test {
protected:
    // Runs before any member is destroyed. A load of "slow" may still be blocked in the loader,
    // which uses this fixture's gate, so the gate is opened first and the pool is then drained. In
    // the opposite order, waitForDone would wait for a worker that nothing releases.
    ~ThumbnailTest() override {
        gate.release();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Starts at zero, so the first acquire blocks until a release. It is declared before the cache
    // and so outlives it.
    std::binary_semaphore gate{0};
    // The first function opens a database and the second answers for an id. The second one ignores
    // the database it is given, so the id alone decides the result.
    std::shared_ptr<ThumbnailCache> cache = std::make_shared<ThumbnailCache>(
        [] { return std::make_shared<DatabaseService>(DatabaseService::inMemory, kit::log::Logger("test")); },
        [this](DatabaseService&, const std::string& id) -> std::optional<Bytes> {
            if (id == "red") return pngOf(Qt::red);
            if (id == "blue") return pngOf(Qt::blue);
            // Bytes that exist but do not decode, unlike an unknown id, which has no bytes at all.
            // Both have to end in the failed look.
            if (id == "junk") return Bytes{1, 2, 3};
            if (id == "slow") {
                // Blocks the thread that loads the thumbnail, which lets a test decide when this
                // answer arrives relative to others.
                gate.acquire();
                return pngOf(Qt::green);
            }
            return std::nullopt;
        });

    static QColor colorOf(const ThumbnailLook& look) { return look.image.pixelColor(0, 0); }
};

// Widgets cannot be made without an application object, so it is asked for first and its return
// value is dropped.
TEST_F(ThumbnailTest, StartsLoadingThenShowsTheImageOrTheFailedLook) {
    (void)test::application();
    struct Case {
        const char* id;
        ThumbnailLook::Phase phase;
    };
    for (const Case c : {Case{"red", ThumbnailLook::Phase::loaded}, Case{"none", ThumbnailLook::Phase::failed},
                         Case{"junk", ThumbnailLook::Phase::failed}}) {
        AsyncThumbnailImage view(cache, ContentMode::fill);
        view.setImageId(c.id);
        // No events have been processed since the id was set, so the answer cannot have been
        // delivered yet.
        EXPECT_EQ(view.look().phase, ThumbnailLook::Phase::loading) << c.id;
        // Attached after the id is set, so it counts the change that the answer brings and not the
        // step into loading.
        QSignalSpy changed(&view, &AsyncThumbnailImage::lookChanged);
        waitFor([&] { return changed.count() > 0; }, c.id);
        EXPECT_EQ(view.look().phase, c.phase) << c.id;
    }
}

TEST_F(ThumbnailTest, AViewNeverShowsAnEarlierIdsLateThumbnail) {
    AsyncThumbnailImage view(cache, ContentMode::fit);
    view.resize(64, 64);
    view.setImageId("slow");
    // Replaces the id while the first request is still held at the gate, which leaves two requests
    // under way for one view.
    view.setImageId("blue");
    waitFor([&] { return view.look().phase == ThumbnailLook::Phase::loaded; }, "blue");
    // Opened only once blue is on show, so the green answer is certain to come last. A view that
    // took whatever arrived would turn green here.
    gate.release();
    // Draining the pool proves that the worker has finished, but its result still has to reach
    // this thread through the event loop, hence the short wait after it.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);  // the late answer's delivery
    EXPECT_EQ(colorOf(view.look()), QColor(Qt::blue));
    test::saveScreenshot(view, "gallery", "thumbnail_loaded");
}

TEST_F(ThumbnailTest, AReusedRowShowsOnlyItsOwnIdsThumbnail) {
    GalleryItemModel model(cache);
    model.setItems({GalleryItem{.id = "slow"}});
    EXPECT_EQ(model.thumbnail(0).phase, ThumbnailLook::Phase::loading);
    model.setItems({GalleryItem{.id = "red"}});  // the same row now shows another image
    // Reading a row's thumbnail is also what asks for it, so the call matters although its result
    // is dropped.
    model.thumbnail(0);
    waitFor([&] { return model.thumbnail(0).phase == ThumbnailLook::Phase::loaded; }, "red");
    // Attached after red has loaded, so a count of zero at the end means that the late answer for
    // "slow" caused no repaint of the row that used to show it.
    QSignalSpy changed(&model, &GalleryItemModel::dataChanged);
    gate.release();
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);
    EXPECT_EQ(colorOf(model.thumbnail(0)), QColor(Qt::red));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ThumbnailTest, AppendedPagesAndOneDeletedRowKeepTheOtherThumbnails) {
    GalleryItemModel model(cache);
    model.setItems({GalleryItem{.id = "red"}});
    model.thumbnail(0);
    waitFor([&] { return model.thumbnail(0).phase == ThumbnailLook::Phase::loaded; }, "red");
    QSignalSpy inserted(&model, &GalleryItemModel::rowsInserted);
    QSignalSpy removed(&model, &GalleryItemModel::rowsRemoved);
    QSignalSpy reset(&model, &GalleryItemModel::modelReset);
    // Appends two rows, which must be announced as one insertion. The next call takes "blue" out
    // of the middle as one removal. A model reset would also give the right rows, but views lose
    // their selection and current item on one.
    model.setItems({GalleryItem{.id = "red"}, GalleryItem{.id = "blue"}, GalleryItem{.id = "none"}});
    model.setItems({GalleryItem{.id = "red"}, GalleryItem{.id = "none"}});
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.thumbnail(0).phase, ThumbnailLook::Phase::loaded);  // held, not asked again
}

TEST_F(ThumbnailTest, OnlyTheMostRecentlyPaintedThumbnailsAreHeld) {
    GalleryItemModel model(cache);
    // Fifty rows more than the model may hold, so a full pass has to let the first fifty go.
    const int count = static_cast<int>(GalleryItemModel::heldThumbnailLimit) + 50;
    std::vector<GalleryItem> items;
    for (int i = 0; i < count; ++i) items.push_back(GalleryItem{.id = "image-" + std::to_string(i)});
    // The last row is the one with a picture. The loader has nothing for ids such as "image-0", so
    // those rows end in the failed look.
    items.back().id = "red";
    model.setItems(items);
    // Scrolled from the first row to the last, past thousands of images' worth of memory.
    for (int row = 0; row < count; ++row) model.thumbnail(row);
    // Checked before any events run: the bound is kept as rows are asked for, not when their
    // answers come in.
    EXPECT_EQ(model.heldThumbnailCount(), GalleryItemModel::heldThumbnailLimit);
    waitFor([&] { return model.thumbnail(count - 1).phase == ThumbnailLook::Phase::loaded; }, "red");
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);  // the answers for rows no longer held are dropped
    // Late answers must not bring dropped rows back, or the count would climb above the limit
    // again.
    EXPECT_EQ(model.heldThumbnailCount(), GalleryItemModel::heldThumbnailLimit);
    // Scrolled back: the first row asks again; the last one is still held.
    EXPECT_EQ(model.thumbnail(0).phase, ThumbnailLook::Phase::loading);
    // Asking for row 0 again pushed out some older row. The last row was read more recently and
    // keeps its picture.
    EXPECT_EQ(colorOf(model.thumbnail(count - 1)), QColor(Qt::red));
    // A reload keeps only the rows still listed.
    model.setItems({items.back(), GalleryItem{.id = "blue"}});
    // Of the two items now listed, only "red" was held; "blue" has not been asked for yet. The
    // picture follows its id from the last row to row 0.
    EXPECT_EQ(model.heldThumbnailCount(), 1u);
    EXPECT_EQ(model.thumbnail(0).phase, ThumbnailLook::Phase::loaded);
}

// A cell's menu stays open while the list changes under it (a save reloads the
// first page, a search ends): "Delete" asks for the image it was opened on.
TEST_F(ThumbnailTest, ACellsDeleteNamesItsImageWhereverTheListHasMovedIt) {
    (void)test::application();
    const auto items = [](std::initializer_list<const char*> ids) {
        std::vector<GalleryItem> list;
        for (const char* id : ids) list.push_back(GalleryItem{.id = id});
        return list;
    };
    struct Case {
        const char* name;
        std::vector<GalleryItem> after;
        // Empty when "b" is no longer listed, in which case no delete may be requested at all.
        std::optional<int> deletedRow;  // of the image "b"
    };
    const std::vector<Case> cases = {
        {"unchanged", items({"a", "b", "c"}), 1},
        {"a new image on top", items({"new", "a", "b", "c"}), 2},
        {"the row above deleted", items({"b", "c"}), 0},
        {"the image gone", items({"a", "c"}), std::nullopt},
        {"the list emptied for a reload", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GalleryItemModel model(cache);
        model.setItems(items({"a", "b", "c"}));
        GalleryGridView view(model);
        // The view needs dimensions and a size before row 1 has a cell rectangle to aim at.
        view.setDimensions(GalleryLayoutDimensions{1000, false});
        view.resize(1000, 600);
        view.show();
        QSignalSpy deleted(&view, &GalleryItemsView::deleteRequested);
        // Stands in for a right click in the middle of the cell of "b". The menu has to exist by
        // the time the emit returns, because the next line looks it up.
        emit view.customContextMenuRequested(view.visualRect(model.index(1, 0)).center());
        auto* menu = view.findChild<QMenu*>();
        ASSERT_NE(menu, nullptr);
        // The list changes after the menu is opened and before its entry is chosen. This order is
        // the point of the test.
        model.setItems(c.after);
        menu->actions().front()->trigger();
        ASSERT_EQ(deleted.count(), c.deletedRow ? 1 : 0);
        if (c.deletedRow) {
            // The row is the one "b" has when the entry is chosen. With a new image on top, the
            // menu was opened on row 1 but the request must say 2; a remembered row would delete
            // "a".
            EXPECT_EQ(deleted.front().front().toInt(), *c.deletedRow);
        }
        menu->close();
    }
}

class DetailPanelTest : public ThumbnailTest {
protected:
    int exports = 0;
    int deletes = 0;
    int usePrompts = 0;
    int closes = 0;
    // Declared after the counters that its callbacks change, so they are set up before it and
    // destroyed after it.
    GalleryDetailView panel{cache,
                            {.onExport = [this] { ++exports; },
                             .onDelete = [this] { ++deletes; },
                             .onUsePrompt = [this] { ++usePrompts; },
                             .onClose = [this] { ++closes; }}};
    GalleryItem item{.id = "red", .prompt = "a red square", .width = 640, .height = 1152};
    GalleryLayoutDimensions dims{1000, true};
};

TEST_F(DetailPanelTest, ImageAreaAndExportFollowTheLoad) {
    struct Case {
        const char* name;
        std::optional<GeneratedImage> fullImage;
        bool loading;
        GalleryDetailView::ImageShown shown;
        bool exportEnabled;
    };
    // Dark cyan, while the thumbnail for the same id is red, so the two can be told apart in the
    // screenshots.
    const GeneratedImage full{.id = "red", .imageData = pngOf(Qt::darkCyan)};
    const GeneratedImage broken{.id = "red", .imageData = {1, 2, 3}};
    using Shown = GalleryDetailView::ImageShown;
    // One panel goes through the cases in order, so each also checks that the previous picture
    // gives way. Export is off only when there is no image and none is on its way. Bytes that
    // cannot be decoded still leave it on, since it depends on having the data and not on drawing
    // it.
    const std::vector<Case> cases = {
        {"loading", std::nullopt, true, Shown::loadingSymbol, true},
        {"failed", std::nullopt, false, Shown::thumbnail, false},
        {"loaded", full, false, Shown::fullImage, true},
        {"undecodable", broken, false, Shown::thumbnail, true},
    };
    panel.resize(300, 640);
    for (const Case& c : cases) {
        panel.setContent(item, c.fullImage, c.loading, dims);
        // The full image is decoded on a worker; until then the area shows the loading look.
        if (c.fullImage) {
            EXPECT_EQ(panel.imageShown(), Shown::loadingSymbol) << c.name;
        }
        // Waits for the decoding worker first, then delivers its result to the panel. Processing
        // events alone could run before the worker is done.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(panel.imageShown(), c.shown) << c.name;
        EXPECT_EQ(panel.exportButton().isEnabled(), c.exportEnabled) << c.name;
        EXPECT_TRUE(panel.usePromptButton().isEnabled()) << c.name;
        EXPECT_TRUE(panel.deleteButton().isEnabled()) << c.name;
        test::saveScreenshot(panel, "gallery", QStringLiteral("detail_%1").arg(c.name));
    }
    // At a total width of 1000 the panel is 300 wide, and 0.75 × 300 = 225.
    EXPECT_EQ(panel.imageArea().height(), 225);
    // Taken from the item's recorded width and height, not from the 8 × 8 pixels of the test
    // picture.
    EXPECT_EQ(panel.sizeLabel().text(), "640 x 1152");
}

TEST_F(DetailPanelTest, ButtonsCallTheirCallbacks) {
    // Passed as still loading so that the export button is enabled; click() does nothing on a
    // disabled button.
    panel.setContent(item, std::nullopt, true, dims);
    panel.usePromptButton().click();
    panel.exportButton().click();
    panel.deleteButton().click();
    panel.closeButton().click();
    // Comparing all four counters at once also catches a button that calls a second callback.
    EXPECT_EQ(std::tuple(usePrompts, exports, deletes, closes), std::tuple(1, 1, 1, 1));
}

// A card or row lays out a line or two of the prompt; the details show it whole
// up to a bound. A prompt of a whole document must not be laid out at every repaint.
TEST(GalleryTexts, PromptsAreShownOnOneLineAndCutToWhatCanShow) {
    struct Case {
        const char* name;
        std::string prompt;
        std::size_t limit;
        QString line;
        QString text;
    };
    std::string euros;  // three bytes a character: a cut at four bytes a character falls within one
    for (int i = 0; i < 10; ++i) euros += "\xE2\x82\xAC";
    // With limit 2, eight bytes of the euro string end inside the third character, which must be
    // dropped whole. With limit 3, "ab" leaves one UTF-16 unit but the emoji needs two, so it is
    // left out. Only the text form marks a cut with an ellipsis, and a prompt of exactly the limit
    // gets none. The emoji literal is split because "cdef" would otherwise be read as more hex
    // digits of its last escape.
    const std::vector<Case> cases = {
        {"short", "a red fox", 30, "a red fox", "a red fox"},
        {"lines and tabs", "line one\nline two\n\tline three", 40, "line one line two line three",
         "line one\nline two\n\tline three"},
        {"long", std::string(50, 'x'), 30, QString(30, 'x'), QString(30, 'x') + QChar(0x2026)},
        {"cut within a character", euros, 2, QString(2, QChar(0x20AC)), QString(2, QChar(0x20AC)) + QChar(0x2026)},
        {"cut within an emoji", "ab\xF0\x9F\xA6\x8A" "cdef", 3, "ab", QStringLiteral("ab\u2026")},
        {"exactly the limit", "abc", 3, "abc", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(promptLine(c.prompt, c.limit), c.line) << c.name;
        EXPECT_EQ(promptText(c.prompt, c.limit), c.text) << c.name;
    }
    // Without a limit argument, the line is cut at 1000 characters.
    EXPECT_EQ(promptLine(std::string(2'000'000, 'z')).size(), 1000);
}

TEST(EmptyGalleryView, TextsFollowTheSearch) {
    EmptyGalleryView view;
    // isVisible() is false for a child of a hidden window, so the hint can be checked only once
    // the view is shown.
    view.show();
    EXPECT_EQ(view.titleLabel().text(), "No images in gallery");
    EXPECT_TRUE(view.hintLabel().isVisible());
    EXPECT_EQ(view.hintLabel().text(), "Generate some images to see them here");
    // Spaces count as a search: the text is quoted untrimmed and the hint goes away.
    view.setSearchText("   ");
    EXPECT_EQ(view.titleLabel().text(), "No images matching '   '");
    EXPECT_FALSE(view.hintLabel().isVisible());
}

TEST_F(ThumbnailTest, TheScreenShowsLoadingThenTheEmptyGallery) {
    std::binary_semaphore pageGate{0};
    DatabaseServiceClient database = DatabaseServiceClient::test();
    // Atomic because the load runs off this thread. If it ran here, the acquire below would block
    // show() for good.
    std::atomic<int> loads{0};
    database.getGalleryItems = [&](auto...) {
        ++loads;
        pageGate.acquire();
        return std::vector<GalleryItem>{};
    };
    GalleryFeature feature{{.databaseService = database, .thumbnails = cache}};
    using Store = kit::store::Store<GalleryFeature::State, GalleryFeature::Action>;
    // The store hands its main-thread work to this function, which queues it. A finished load
    // therefore changes the state only when events are processed.
    Store store({}, kit::store::reducerOf(feature), [](std::function<void()> task) {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
    GalleryView view(store.view(), cache);
    view.resize(800, 500);
    view.show();  // appearing with nothing loaded asks for the first page
    EXPECT_TRUE(store.state().isLoading);
    EXPECT_TRUE(view.loadingView().isVisible());
    test::saveScreenshot(view, "gallery", "loading");
    pageGate.release();
    waitFor([&] { return !store.state().isLoading; }, "the empty page");
    EXPECT_TRUE(view.emptyView().isVisible());
    EXPECT_EQ(view.emptyView().titleLabel().text(), "No images in gallery");
    test::saveScreenshot(view, "gallery", "empty");
    view.hide();
    // The first load used up its release, so this one is kept until the second load takes it and
    // passes without waiting.
    pageGate.release();
    view.show();  // still empty: asks again
    // Both parts are needed: the counter reaches 2 while the second load is still running.
    waitFor([&] { return loads == 2 && !store.state().isLoading; }, "the second load");
}

}  // namespace
}  // namespace quorvane
