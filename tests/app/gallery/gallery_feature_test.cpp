// The gallery reducer on a TestStore with a manual clock and a fake image database:
// paging, the search wait, sorting, selection, deletion, export and failures.

#include "app/features/gallery/gallery_feature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <set>

#include <fmt/format.h>

#include "core/services/database_error.h"
#include "core/services/thumbnail_cache.h"
#include "kit/store/test_store.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Feature = GalleryFeature;
using State = Feature::State;
using SortOrder = State::SortOrder;
using TestStore = kit::store::TestStore<State, Feature::Action>;

// Two digits with a leading zero: index 5 gives "img-05".
std::string idOf(int index) { return fmt::format("img-{:02}", index); }

// The row depends on the index alone, so a test can write down the rows it expects without asking
// the database for them.
GalleryItem itemOf(int index) {
    GalleryItem item;
    item.id = idOf(index);
    item.prompt = fmt::format("prompt {:02}", index);
    item.width = 1024;
    item.height = 576;
    return item;
}

/// An image database in a vector, recording the page requests it answers. A load
/// can be held at a gate until the test opens it.
struct FakeDatabase {
    // What a page load asked for, without its limit. The fake records order and query but applies
    // neither: rows come back in stored order.
    struct PageRequest {
        std::int64_t offset;
        DatabaseService::GallerySortOrder order;
        std::optional<std::string> query;
    };

    // Guards `rows` and `requests`, because the loads run while the test goes on. Tests that read
    // `requests` directly do so after `finish()`.
    std::mutex mutex;
    std::vector<GalleryItem> rows;
    std::vector<PageRequest> requests;
    std::optional<std::int64_t> failingOffset;  // a page load at this offset fails
    // Good for one load: the load that sees it set clears it and then waits at `pageGate`.
    bool holdNextPage = false;
    // Starts closed; one release lets one waiting load through, even if the release comes first.
    std::binary_semaphore pageGate{0};
    std::set<std::string> slowDetails;  // detail loads of these ids wait at detailGate
    std::binary_semaphore detailGate{0};

    explicit FakeDatabase(int count) {
        for (int i = 0; i < count; ++i) rows.push_back(itemOf(i));
    }

    // Copies the offsets under the lock, in the order the loads arrived.
    std::vector<std::int64_t> offsets() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> result;
        for (const auto& request : requests) result.push_back(request.offset);
        return result;
    }

    // Up to `count` stored rows starting at `from`, cut off at the end of the table. With 45 rows,
    // from 40 and count 20, the end is min(45, 60) = 45 and five rows come back.
    std::vector<GalleryItem> slice(std::size_t from, std::size_t count) {
        std::lock_guard lock(mutex);
        const auto end = std::min(rows.size(), from + count);
        // Clamping `from` to the end makes an offset past the last row give an empty page instead
        // of an invalid range.
        return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                rows.begin() + static_cast<std::ptrdiff_t>(end)};
    }

    // Begins with the inert test client and replaces the four calls the gallery needs. The lambdas
    // hold `this`, so the fake must outlive each client made from it.
    DatabaseServiceClient client() {
        DatabaseServiceClient client = DatabaseServiceClient::test();
        client.getGalleryItems = [this](std::int64_t limit, std::int64_t offset,
                                        DatabaseService::GallerySortOrder order,
                                        const std::optional<std::string>& query) {
            bool hold = false;
            {
                // The lock has to be gone before the wait and before `slice`, which takes the same
                // mutex; holding it longer would deadlock.
                std::lock_guard lock(mutex);
                // Recorded before the failure is thrown, so a failed load counts as a request too.
                requests.push_back({offset, order, query});
                hold = std::exchange(holdNextPage, false);
                // An empty `failingOffset` equals no offset, so by default nothing fails.
                if (failingOffset == offset) throw DatabaseError::queryFailed("disk on fire");
            }
            if (hold) pageGate.acquire();
            return slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(limit));
        };
        // Counts the whole table whatever the query, so a search does not change the total.
        client.getGalleryCount = [this](const std::optional<std::string>&) {
            std::lock_guard lock(mutex);
            return static_cast<std::int64_t>(rows.size());
        };
        client.getFullImage = [this](const std::string& id) -> std::optional<GeneratedImage> {
            bool slow = false;
            std::optional<GeneratedImage> found;
            {
                // The row is looked up before any wait, so a slow answer reflects the table as it
                // was when the detail was asked for.
                std::lock_guard lock(mutex);
                slow = slowDetails.contains(id);
                for (const auto& row : rows) {
                    if (row.id != id) continue;
                    found = GeneratedImage{.id = row.id, .imageData = {1, 2, 3}, .prompt = row.prompt};
                }
            }
            // Waits without the lock, so other loads can finish while this one is held.
            if (slow) detailGate.acquire();
            return found;
        };
        client.deleteImage = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            // Deleting an id that is not stored throws, which lets tests reach the not-found path
            // just by removing a row first.
            if (std::erase_if(rows, [&](const GalleryItem& row) { return row.id == id; }) == 0)
                throw DatabaseError::notFound("Image with ID " + id + " not found");
        };
        return client;
    }
};

// Half-open range: items(20, 40) holds img-20 to img-39.
std::vector<GalleryItem> items(int from, int to) {
    std::vector<GalleryItem> result;
    for (int i = from; i < to; ++i) result.push_back(itemOf(i));
    return result;
}

// Reduces rows to their ids, which is enough to check order and duplicates.
std::vector<std::string> idsOf(const std::vector<GalleryItem>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// The action a successful load is expected to send back.
Feature::PageLoaded loaded(std::vector<GalleryItem> rows, std::int64_t total, std::int64_t page) {
    return {Feature::PageLoadResult{std::move(rows), total, page}};
}

// The text does not matter, since failures compare equal whatever they say. The wording that
// reaches the user is checked through `errorMessage`.
Feature::PageLoaded failedPage() { return {kit::Failure::of(DatabaseError::queryFailed("any"))}; }

class GalleryFeatureTest : public ::testing::Test {
protected:
    // Shared by the feature and the store, so advancing the store's time also runs down the waits
    // the reducer started.
    std::shared_ptr<kit::store::ManualClock> clock = std::make_shared<kit::store::ManualClock>();
    // 45 rows make two full pages of 20 and a last one of 5.
    FakeDatabase database{45};
    // A cache whose database never opens: thumbnails warm up to nothing, and no test
    // touches the user's own image database.
    std::shared_ptr<ThumbnailCache> thumbnails =
        std::make_shared<ThumbnailCache>([] { return std::shared_ptr<DatabaseService>(); });

    // Built anew on each call, so a test can replace one dependency in its copy and leave the
    // others as they are. The database client inside refers to the fixture's `database`.
    Feature feature() {
        return Feature{{.databaseService = database.client(),
                        .savePanel = SavePanelClient::test(),
                        .clock = clock,
                        .thumbnails = thumbnails}};
    }

    // Without a custom feature the reducer runs on the fixture's own dependencies.
    TestStore makeStore(State initial = {}, std::optional<Feature> custom = std::nullopt) {
        return TestStore(std::move(initial), kit::store::reducerOf(custom.value_or(feature())), clock);
    }

    /// Sends `action`, which asks for `page` at once, and receives that page's load.
    void loadPage(TestStore& store, const Feature::Action& action, const TestStore::Change& change, std::int64_t page,
                  std::vector<GalleryItem> expected, std::int64_t total) {
        // `change` is what the action itself does to the state, before any loading starts.
        store.send(action, change);
        store.receive(Feature::LoadPage{page}, [](State& s) { s.isLoading = true; });
        store.receive(loaded(expected, total, page), [&](State& s) {
            s.isLoading = false;
            // Page 0 replaces the rows held, while later pages are appended to them.
            if (page == 0) s.galleryItems.clear();
            s.galleryItems.insert(s.galleryItems.end(), expected.begin(), expected.end());
            s.totalCount = total;
            s.currentPage = page;
        });
    }

    // The state after one loaded page, built by hand so that the database has no requests recorded
    // when the test starts.
    State withFirstPage() {
        State state;
        state.galleryItems = items(0, 20);
        state.totalCount = 45;
        return state;
    }
};

TEST_F(GalleryFeatureTest, FortyFiveImagesLoadInThreePagesAndNoMore) {
    TestStore store = makeStore();
    loadPage(store, Feature::LoadInitialPage{}, {}, 0, items(0, 20), 45);
    store.send(Feature::LoadMoreIfNeeded{idOf(18)});  // not the last row: nothing
    loadPage(store, Feature::LoadMoreIfNeeded{idOf(19)}, {}, 1, items(20, 40), 45);
    loadPage(store, Feature::LoadMoreIfNeeded{idOf(39)}, {}, 2, items(40, 45), 45);
    store.send(Feature::LoadMoreIfNeeded{idOf(44)});  // all 45 held: nothing
    store.finish();
    // Three requests for five actions: neither the row before the last nor the final row of a
    // complete list led to a load.
    EXPECT_EQ(database.offsets(), (std::vector<std::int64_t>{0, 20, 40}));
}

// The offset has to follow the rows held and not the page number. With img-05 gone, 19 rows are
// held and img-20 sits at stored index 19; starting at 1 * 20 = 20 would skip it.
TEST_F(GalleryFeatureTest, AfterADeleteTheNextPageStartsAfterTheRowsHeld) {
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::DeleteItem{itemOf(5)});
    store.receive(Feature::DeleteCompleted{idOf(5)}, [](State& s) {
        std::erase_if(s.galleryItems, [](const GalleryItem& item) { return item.id == idOf(5); });
        s.totalCount = 44;
    });
    // img-19 is still the last row held, so it is still the one that triggers the next page.
    loadPage(store, Feature::LoadMoreIfNeeded{idOf(19)}, {}, 1, items(20, 40), 44);
    store.finish();
    EXPECT_EQ(database.offsets(), std::vector<std::int64_t>{19});
    // The first 39 stored rows, once each and in order.
    EXPECT_EQ(idsOf(store.state().galleryItems), idsOf(database.slice(0, 39)));
}

// The total drops only when a held row is really removed. Otherwise a late or repeated result
// would take it below the true number and paging would stop early.
TEST_F(GalleryFeatureTest, ADeleteResultForARowNotHeldLeavesTheCountAlone) {
    State state = withFirstPage();
    TestStore store = makeStore(state);
    // As after a reload that no longer holds the deleted image.
    store.send(Feature::DeleteCompleted{idOf(30)});
    store.send(Feature::DeleteCompleted{idOf(3)}, [](State& s) {
        s.galleryItems.erase(s.galleryItems.begin() + 3);
        s.totalCount = 44;
    });
    // No change is expected: the total stays at 44 and does not fall to 43.
    store.send(Feature::DeleteCompleted{idOf(3)});  // the same result again
}

TEST_F(GalleryFeatureTest, LoadMoreAsksNothingWhileLoadingOrWithNothingHeld) {
    TestStore empty = makeStore();
    empty.send(Feature::LoadMoreIfNeeded{idOf(0)});
    State loading = withFirstPage();
    // The last row is named and 25 more images exist, so the running load is the one thing that
    // keeps this store from asking.
    loading.isLoading = true;
    TestStore busy = makeStore(loading);
    busy.send(Feature::LoadMoreIfNeeded{idOf(19)});
    EXPECT_TRUE(database.offsets().empty());
}

// Compares the number of rows held with the total, with no regard to page size: 20 of 21 still has
// a page to fetch, 20 of 20 has none.
TEST_F(GalleryFeatureTest, HasMorePagesCountsTheRowsHeld) {
    struct Case {
        int held;
        std::int64_t total;
        bool more;
    };
    for (const Case c :
         {Case{0, 0, false}, Case{20, 21, true}, Case{20, 20, false}, Case{40, 45, true}, Case{45, 45, false}}) {
        State state;
        state.galleryItems = items(0, c.held);
        state.totalCount = c.total;
        EXPECT_EQ(state.hasMorePages(), c.more) << c.held << " of " << c.total;
    }
}

// Each edit restarts the 300 ms wait. The edits fall at 0, 100 and 200 ms, so the search is due at
// 500 ms and only the last text is used.
TEST_F(GalleryFeatureTest, QuickEditsLoadOnceWithTheWholeText) {
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::SearchTextChanged{"r"}, [](State& s) { s.searchText = "r"; });
    store.advance(100ms);
    store.send(Feature::SearchTextChanged{"re"}, [](State& s) { s.searchText = "re"; });
    store.advance(100ms);
    store.send(Feature::SearchTextChanged{"red"}, [](State& s) { s.searchText = "red"; });
    // Stops 1 ms short of the deadline. A wait left over from "r" would have ended at 300 ms,
    // inside this step, and its action would arrive ahead of the expected one.
    store.advance(299ms);
    store.advance(1ms);
    // The old rows go as soon as the wait ends, before the new page has been asked for.
    store.receive(Feature::DebouncedSearch{"red"}, [](State& s) {
        s.galleryItems.clear();
        s.currentPage = 0;
    });
    store.receive(Feature::LoadPage{0}, [](State& s) { s.isLoading = true; });
    store.receive(loaded(items(0, 20), 45, 0), [](State& s) {
        s.isLoading = false;
        s.galleryItems = items(0, 20);
    });
    store.finish();
    ASSERT_EQ(database.requests.size(), 1u);
    // One request for three edits, carrying the complete text.
    EXPECT_EQ(database.requests[0].query, "red");
}

// An empty field means no query at all, while two spaces are passed on untrimmed.
TEST_F(GalleryFeatureTest, SearchQueryIsNoneForAnEmptyFieldAndSpacesAsTyped) {
    for (const std::string text : {"", "  "}) {
        // A new fake for each text starts with an empty request list, so the single request
        // checked below belongs to this text.
        FakeDatabase fresh{3};
        Feature custom = feature();
        custom.dependencies.databaseService = fresh.client();
        State initial;
        // Starting from other text makes clearing the field a real edit.
        initial.searchText = "old";
        TestStore store = makeStore(initial, custom);
        store.send(Feature::SearchTextChanged{text}, [&](State& s) { s.searchText = text; });
        store.advance(300ms);
        // No change is expected, because the list is empty and the page is 0 already.
        store.receive(Feature::DebouncedSearch{text});
        store.receive(Feature::LoadPage{0}, [](State& s) { s.isLoading = true; });
        store.receive(loaded(fresh.slice(0, 20), 3, 0), [&](State& s) {
            s.isLoading = false;
            s.galleryItems = fresh.slice(0, 20);
            s.totalCount = 3;
        });
        store.finish();
        ASSERT_EQ(fresh.requests.size(), 1u);
        EXPECT_EQ(fresh.requests[0].query, text.empty() ? std::nullopt : std::optional(text)) << "'" << text << "'";
    }
}

// A newer page load replaces the one still running, whose result is then dropped. Were it let in,
// rows in the old order could overwrite the newly sorted ones.
TEST_F(GalleryFeatureTest, ASortChangeDropsTheSupersededLoadsLateResult) {
    State initial = withFirstPage();
    initial.selectedItem = itemOf(2);
    TestStore store = makeStore(initial);
    // Has to be set before the first load is sent, as it applies to the next load that reaches the
    // database.
    database.holdNextPage = true;
    // A fresh initial load drops the selection along with the rows, unlike the sort change further
    // down.
    store.send(Feature::LoadInitialPage{}, [](State& s) {
        s.galleryItems.clear();
        s.selectedItem.reset();
    });
    store.receive(Feature::LoadPage{0}, [](State& s) { s.isLoading = true; });
    // Details do not pass through `pageGate`, so this one completes while the page load is still
    // held.
    store.send(Feature::SelectItem{itemOf(2)}, [](State& s) {
        s.selectedItem = itemOf(2);
        s.isLoadingDetail = true;
    });
    store.receive(
        Feature::ImageDetailLoaded{idOf(2),
                                   GeneratedImage{.id = idOf(2), .imageData = {1, 2, 3}, .prompt = "prompt 02"}},
        [](State& s) {
            s.isLoadingDetail = false;
            s.selectedImageDetail = GeneratedImage{.id = idOf(2), .imageData = {1, 2, 3}, .prompt = "prompt 02"};
        });
    // The sort reloads page 0 at once and keeps the selection.
    loadPage(
        store, Feature::SortOrderChanged{SortOrder::promptAlphabetical},
        [](State& s) { s.sortOrder = SortOrder::promptAlphabetical; }, 0, items(0, 20), 45);
    // Without this release the held load would stay blocked at the gate.
    database.pageGate.release();  // the first load answers now; its result never arrives
    store.finish();
    // Both loads reached the database, so it is the first one's result that was discarded and not
    // its request. Entry 1 is the sort's.
    ASSERT_EQ(database.requests.size(), 2u);
    EXPECT_EQ(database.requests[1].order, DatabaseService::GallerySortOrder::promptAlphabetical);
}

// The page number moves on only when a page arrives, so the same last row asks for page 1 a second
// time.
TEST_F(GalleryFeatureTest, AFailedPageKeepsTheRowsAndIsAskedForAgain) {
    // Offset 20 is where the next page begins when 20 rows are held.
    database.failingOffset = 20;
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::LoadMoreIfNeeded{idOf(19)});
    store.receive(Feature::LoadPage{1}, [](State& s) { s.isLoading = true; });
    // Matches although the real failure says "disk on fire"; the state change below is what pins
    // the text.
    store.receive(failedPage(), [](State& s) {
        s.isLoading = false;
        s.errorMessage = "Query failed: disk on fire";
    });
    database.failingOffset.reset();
    // The helper expects no change to `errorMessage`, so a reducer that cleared it on success
    // would not match.
    loadPage(store, Feature::LoadMoreIfNeeded{idOf(19)}, {}, 1, items(20, 40), 45);  // the error stays
    store.send(Feature::DismissError{}, [](State& s) { s.errorMessage.reset(); });
}

// The selection and its loaded detail are cleared together, and only when the deleted id is the
// selected one. A detail left behind would still show an image that is gone.
TEST_F(GalleryFeatureTest, DeletingTheSelectedItemClearsTheSelection) {
    State initial = withFirstPage();
    initial.selectedItem = itemOf(4);
    initial.selectedImageDetail = GeneratedImage{.id = idOf(4)};
    TestStore store = makeStore(initial);
    store.send(Feature::DeleteItem{itemOf(7)});  // another item: the selection stays
    store.receive(Feature::DeleteCompleted{idOf(7)}, [](State& s) {
        s.galleryItems.erase(s.galleryItems.begin() + 7);
        s.totalCount = 44;
    });
    store.send(Feature::DeleteItem{itemOf(4)});
    store.receive(Feature::DeleteCompleted{idOf(4)}, [](State& s) {
        s.galleryItems.erase(s.galleryItems.begin() + 4);
        s.totalCount = 43;
        s.selectedItem.reset();
        s.selectedImageDetail.reset();
    });
}

// The expected change is the message alone: the row stays in the list and the total stays at 45.
TEST_F(GalleryFeatureTest, DeletingARowNoLongerStoredShowsNotFound) {
    std::erase_if(database.rows, [](const GalleryItem& row) { return row.id == idOf(3); });
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::DeleteItem{itemOf(3)});
    // The placeholder "x" plays no part in the match; the message shown comes from the error the
    // fake threw.
    store.receive(Feature::DeleteCompleted{kit::Failure::of(DatabaseError::notFound("x"))},
                  [](State& s) { s.errorMessage = "Not found: Image with ID img-03 not found"; });
}

// Here the database answers with nothing instead of throwing, and the feature turns that into a
// not-found failure. The selection stays, so the panel still belongs to the chosen item.
TEST_F(GalleryFeatureTest, AMissingDetailShowsNotFoundAndKeepsTheSelection) {
    std::erase_if(database.rows, [](const GalleryItem& row) { return row.id == idOf(3); });
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::SelectItem{itemOf(3)}, [](State& s) {
        s.selectedItem = itemOf(3);
        s.isLoadingDetail = true;
    });
    store.receive(Feature::ImageDetailLoaded{idOf(3), kit::Failure::of(DatabaseError::notFound("x"))}, [](State& s) {
        s.isLoadingDetail = false;
        s.errorMessage = "Failed to load image: Not found: Image not found";
    });
}

// Detail results carry their own id, which is how a late one is told apart from the current
// selection. Unlike a superseded page load, it still arrives as an action.
TEST_F(GalleryFeatureTest, ASlowDetailOfAnEarlierSelectionIsDropped) {
    database.slowDetails = {idOf(1)};
    TestStore store = makeStore(withFirstPage());
    store.send(Feature::SelectItem{itemOf(1)}, [](State& s) {
        s.selectedItem = itemOf(1);
        s.isLoadingDetail = true;
    });
    // The loading flag is already set by the first selection, so only the selected item changes.
    store.send(Feature::SelectItem{itemOf(2)}, [](State& s) { s.selectedItem = itemOf(2); });
    const GeneratedImage second{.id = idOf(2), .imageData = {1, 2, 3}, .prompt = "prompt 02"};
    store.receive(Feature::ImageDetailLoaded{idOf(2), second}, [&](State& s) {
        s.isLoadingDetail = false;
        s.selectedImageDetail = second;
    });
    database.detailGate.release();
    const GeneratedImage first{.id = idOf(1), .imageData = {1, 2, 3}, .prompt = "prompt 01"};
    // No state change is expected: img-02 stays selected with its own detail.
    store.receive(Feature::ImageDetailLoaded{idOf(1), first});  // B's panel keeps B's pixels
}

// With no service to be had, paging, detail and delete each report the same connection error; only
// the detail adds a prefix of its own.
TEST_F(GalleryFeatureTest, AnUnavailableDatabaseShowsItsConnectionError) {
    Feature custom = feature();
    // The factory yields a null service, standing for a database that could not be opened.
    custom.dependencies.databaseService = DatabaseServiceClient::live(
        std::make_shared<SharedService<DatabaseService>>([] { return std::shared_ptr<DatabaseService>(); }));
    const std::string message = "Database connection failed: Database not initialized";
    TestStore store = makeStore(withFirstPage(), custom);
    store.send(Feature::LoadMoreIfNeeded{idOf(19)});
    store.receive(Feature::LoadPage{1}, [](State& s) { s.isLoading = true; });
    store.receive(failedPage(), [&](State& s) {
        s.isLoading = false;
        s.errorMessage = message;
    });
    // Clearing the message between steps makes the next one a visible change, so each operation
    // has to set it itself.
    store.send(Feature::DismissError{}, [](State& s) { s.errorMessage.reset(); });
    store.send(Feature::SelectItem{itemOf(0)}, [](State& s) {
        s.selectedItem = itemOf(0);
        s.isLoadingDetail = true;
    });
    // The expected failure is not even of the same kind as the connection error; any failure for
    // this id matches.
    store.receive(Feature::ImageDetailLoaded{idOf(0), kit::Failure::of(DatabaseError::notFound("x"))}, [&](State& s) {
        s.isLoadingDetail = false;
        s.errorMessage = "Failed to load image: " + message;
    });
    store.send(Feature::DismissError{}, [](State& s) { s.errorMessage.reset(); });
    store.send(Feature::DeleteItem{itemOf(0)});
    store.receive(Feature::DeleteCompleted{kit::Failure::of(DatabaseError::notFound("x"))},
                  [&](State& s) { s.errorMessage = message; });
}

// The file name is the item's id with ".png" added, and the bytes come from the stored image,
// since a gallery row does not carry them.
TEST_F(GalleryFeatureTest, ExportOffersTheStoredPngUnderTheItemsId) {
    struct Offer {
        std::vector<std::uint8_t> data;
        std::string name;
        std::vector<ContentType> types;
    };
    // The callback runs as part of an effect, so the list it fills is guarded.
    std::mutex mutex;
    std::vector<Offer> offers;
    Feature custom = feature();
    custom.dependencies.savePanel.saveFile = [&](const std::vector<std::uint8_t>& data, const std::string& name,
                                                 const std::vector<ContentType>& types) {
        std::lock_guard lock(mutex);
        offers.push_back({data, name, types});
        return std::optional<std::filesystem::path>();  // the user cancels
    };
    // The row is still in the gallery's state but no longer stored, as when the list has gone
    // stale.
    std::erase_if(database.rows, [](const GalleryItem& row) { return row.id == idOf(9); });
    TestStore store = makeStore(withFirstPage(), custom);
    store.send(Feature::ExportItem{itemOf(9)});  // no longer stored: nothing offered
    store.send(Feature::ExportItem{itemOf(4)});
    // Lets both exports end before `offers` is read. Neither a missing image nor a cancelled panel
    // sends an action back.
    store.finish();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].name, "img-04.png");
    EXPECT_EQ(offers[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(offers[0].types, std::vector<ContentType>{ContentType::png()});
}

// Loading a page has the cache read a thumbnail for each of its rows, and a completed delete
// removes the entry, so no picture of a deleted image lingers.
TEST_F(GalleryFeatureTest, PagesWarmTheThumbnailCacheAndDeletesDropTheirEntry) {
    // These three are declared ahead of the cache, the feature and the store because the cache's
    // reader refers to them and must not outlive them.
    std::mutex mutex;
    std::condition_variable read;
    std::set<std::string> readIds;
    // The cache gets a real in-memory service so that opening succeeds, but thumbnails come from
    // the reader below, which notes the id and returns a single byte.
    auto cache = std::make_shared<ThumbnailCache>(
        [] { return std::make_shared<DatabaseService>(DatabaseService::inMemory, kit::log::Logger("test")); },
        [&](DatabaseService&, const std::string& id) {
            std::lock_guard lock(mutex);
            readIds.insert(id);
            read.notify_all();
            return std::optional<ThumbnailCache::Bytes>(ThumbnailCache::Bytes{7});
        });
    Feature custom = feature();
    custom.dependencies.thumbnails = cache;
    TestStore store = makeStore({}, custom);
    loadPage(store, Feature::LoadInitialPage{}, {}, 0, items(0, 20), 45);
    {
        std::unique_lock lock(mutex);
        // Warming goes on apart from the page result, so the test waits for all 20 ids, and the
        // time limit keeps a missing read from hanging it.
        ASSERT_TRUE(read.wait_for(lock, 5s, [&] { return readIds.size() == 20; }));
    }
    EXPECT_TRUE(cache->isCached(idOf(6)));
    store.send(Feature::DeleteItem{itemOf(6)});
    store.receive(Feature::DeleteCompleted{idOf(6)}, [](State& s) {
        s.galleryItems.erase(s.galleryItems.begin() + 6);
        s.totalCount = 44;
    });
    EXPECT_FALSE(cache->isCached(idOf(6)));
}

// These actions only touch view state. No follow-up action is received, and using an item for
// regeneration does not even change the gallery's own state.
TEST_F(GalleryFeatureTest, ViewModeAndUseForRegenerationLoadNothing) {
    State initial = withFirstPage();
    initial.selectedItem = itemOf(1);
    TestStore store = makeStore(initial);
    store.send(Feature::ViewModeChanged{State::ViewMode::list}, [](State& s) { s.viewMode = State::ViewMode::list; });
    store.send(Feature::UseForRegeneration{itemOf(1)});
    store.send(Feature::ClearSelection{}, [](State& s) { s.selectedItem.reset(); });
}

// Successful results compare by value, while two failures are equal just for being failures. The
// expectations in the tests above depend on this when they name a placeholder error.
TEST(GalleryFeatureTypes, ResultActionsCompareAsOutcomes) {
    const auto failure = [](const char* text) { return kit::Failure::of(DatabaseError::queryFailed(text)); };
    EXPECT_EQ(Feature::PageLoaded{failure("a")}, Feature::PageLoaded{failure("b")});
    EXPECT_FALSE(loaded({}, 0, 0) == Feature::PageLoaded{failure("a")});
    // Only the total differs, which is enough to tell two successful pages apart.
    EXPECT_FALSE(loaded({}, 0, 0) == loaded({}, 1, 0));
    EXPECT_EQ(Feature::DeleteCompleted{failure("a")}, Feature::DeleteCompleted{failure("b")});
    EXPECT_FALSE(Feature::DeleteCompleted{std::string("x")} == Feature::DeleteCompleted{failure("b")});
    EXPECT_EQ((Feature::ImageDetailLoaded{"x", failure("a")}), (Feature::ImageDetailLoaded{"x", failure("b")}));
}

// Raw values are the exact display texts, matched with case: "Grid" is known, "grid" gives
// nothing.
TEST(GalleryFeatureTypes, RawValuesConvertBackExactly) {
    EXPECT_EQ(SortOrder::fromRawValue("Prompt A-Z"), SortOrder(SortOrder::promptAlphabetical));
    EXPECT_EQ(SortOrder::fromRawValue("Newest First"), SortOrder(SortOrder::dateDescending));
    EXPECT_EQ(State::ViewMode::fromRawValue("Grid"), State::ViewMode(State::ViewMode::grid));
    EXPECT_FALSE(State::ViewMode::fromRawValue("grid"));
    EXPECT_EQ(SortOrder(SortOrder::dateAscending).databaseOrder(), DatabaseService::GallerySortOrder::dateAscending);
    const State fresh;
    // Zero rows held of a total of zero, so a new gallery does not claim to have more.
    EXPECT_FALSE(fresh.hasMorePages());
    // The offsets and page boundaries used throughout these tests, such as 20 and 40, assume this
    // page size.
    EXPECT_EQ(fresh.itemsPerPage, 20);
}

}  // namespace
}  // namespace quorvane
