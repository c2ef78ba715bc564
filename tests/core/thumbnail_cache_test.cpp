/*
 * Drives the thumbnail cache against a real database file in a temporary directory. The cache gets
 * two callbacks from the fixture, one that opens the database and one that reads a thumbnail; both
 * count their calls, so a test can tell a lookup served from memory from one that reached the
 * file. A gate can hold a read in progress, which makes overlapping lookups and a clear during a
 * load repeatable.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/thumbnail_cache.h"
#include "kit/log/logger.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using Bytes = ThumbnailCache::Bytes;

namespace {

Bytes thumbnailOf(const std::string& id) { return Bytes(id.begin(), id.end()); }

// A database file with images "0" to "29" (each with a thumbnail made of its
// id's characters) and "bare" without a thumbnail; a cache on it that counts
// its openings and reads, and can hold its reads at a gate.
class ThumbnailCacheTest : public ::testing::Test {
protected:
    // The database object is local, so it is gone before a cache opens the same file.
    ThumbnailCacheTest() {
        DatabaseService database(file, kit::log::Logger("quorvane.database"));
        for (int i = 0; i < 30; ++i) database.saveImage(image(std::to_string(i), true));
        database.saveImage(image("bare", false));
    }

    static GeneratedImage image(const std::string& id, bool withThumbnail) {
        GeneratedImage record;
        record.id = id;
        record.imageData = {1};
        if (withThumbnail) record.thumbnailData = thumbnailOf(id);
        record.prompt = "p";
        return record;
    }

    // The callbacks reach the fixture through this, so a cache must not outlive it; the tests keep
    // theirs in a local variable.
    std::unique_ptr<ThumbnailCache> makeCache() {
        return std::make_unique<ThumbnailCache>(
            [this]() -> std::shared_ptr<DatabaseService> {
                // Counted before the check, so failed attempts show up in opens as well.
                ++opens;
                if (!openable) throw DatabaseError::connectionFailed("closed for the test");
                return std::make_shared<DatabaseService>(file, kit::log::Logger("quorvane.database"));
            },
            [this](DatabaseService& database, const std::string& id) {
                ++reads;
                if (gated) {
                    // A promise can be set once, and a second set_value throws. At most one read
                    // per test may therefore arrive while gated is true.
                    readStarted.set_value();
                    gate.wait();
                }
                return database.getThumbnail(id);
            });
    }

    // Members are initialised in the order they are declared: file is built from dir, and gate
    // from release, so neither pair may be swapped.
    quorvane::testing::TempDir dir{"quorvane-thumbnails"};
    std::filesystem::path file = dir / "quorvane.db";
    std::atomic<int> opens{0};
    std::atomic<int> reads{0};
    std::atomic<bool> openable{true};
    std::atomic<bool> gated{false};
    std::promise<void> readStarted;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
};

}  // namespace

TEST_F(ThumbnailCacheTest, OverlappingLookupsOfOneIdReadOnce) {
    auto cache = makeCache();
    gated = true;
    auto first = std::async(std::launch::async, [&] { return cache->thumbnailData("7"); });
    readStarted.get_future().wait();  // the first load is recorded and reading
    // Whether this lookup arrives before or after the release does not matter: it either joins the
    // running load or finds the stored result, and reads stays at 1.
    auto second = std::async(std::launch::async, [&] { return cache->thumbnailData("7"); });
    release.set_value();
    EXPECT_EQ(first.get(), thumbnailOf("7"));
    EXPECT_EQ(second.get(), thumbnailOf("7"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(cache->isCached("7"));
    EXPECT_EQ(cache->thumbnailData("7"), thumbnailOf("7"));
    EXPECT_EQ(reads, 1);
}

TEST_F(ThumbnailCacheTest, MissingThumbnailsAreNotKeptButFallbacksAre) {
    auto cache = makeCache();
    EXPECT_EQ(cache->thumbnailData("nope"), std::nullopt);
    EXPECT_EQ(cache->thumbnailData("bare"), std::nullopt);
    EXPECT_FALSE(cache->isCached("nope"));
    EXPECT_EQ(cache->thumbnailData("nope"), std::nullopt);
    EXPECT_EQ(reads, 3);  // nothing kept, so read again

    const Bytes fallback{9, 9};
    // The fourth read still finds no thumbnail; the fallback is then returned and also stored
    // under the id.
    EXPECT_EQ(cache->thumbnailData("bare", fallback), fallback);
    EXPECT_EQ(cache->thumbnailData("bare"), fallback);  // now served from memory
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(opens, 1);  // one connection for every load
}

TEST_F(ThumbnailCacheTest, AnUnopenableDatabaseGivesTheFallbackAndIsRetried) {
    openable = false;
    auto cache = makeCache();
    EXPECT_EQ(cache->thumbnailData("1"), std::nullopt);
    EXPECT_EQ(cache->thumbnailData("2", Bytes{5}), Bytes{5});
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(reads, 0);
    openable = true;
    EXPECT_EQ(cache->thumbnailData("1"), thumbnailOf("1"));
    EXPECT_EQ(cache->thumbnailData("3"), thumbnailOf("3"));
    // Two failed openings and one that worked; the lookup of "3" uses the connection made for "1".
    EXPECT_EQ(opens, 3);
}

TEST_F(ThumbnailCacheTest, PreloadReadsOnlyWhatIsNotCached) {
    auto cache = makeCache();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(std::to_string(i));
    for (int i = 0; i < 5; ++i) cache->thumbnailData(ids[i]);
    cache->preload(ids);
    cache->preload({});
    cache.reset();  // waits for the preload
    // Five reads from the loop and fifteen from the preload; the empty preload adds none.
    EXPECT_EQ(reads, 20);
}

TEST_F(ThumbnailCacheTest, RemovingAndClearing) {
    auto cache = makeCache();
    cache->thumbnailData("1");
    cache->thumbnailData("2");
    cache->removeFromCache("1");
    EXPECT_FALSE(cache->isCached("1"));
    EXPECT_TRUE(cache->isCached("2"));
    cache->thumbnailData("1");
    // "1" and "2" once each, then "1" again after its removal.
    EXPECT_EQ(reads, 3);

    // A load running across a clear still keeps its result; a lookup after
    // the clear starts a load of its own.
    gated = true;
    auto running = std::async(std::launch::async, [&] { return cache->thumbnailData("5"); });
    readStarted.get_future().wait();
    cache->clearCache();
    EXPECT_FALSE(cache->isCached("1"));
    EXPECT_FALSE(cache->isCached("2"));
    // The held read is already past this flag. Lowering it lets the next lookup read straight
    // through, without waiting at the gate or setting readStarted a second time.
    gated = false;
    EXPECT_EQ(cache->thumbnailData("5"), thumbnailOf("5"));
    release.set_value();
    EXPECT_EQ(running.get(), thumbnailOf("5"));
    EXPECT_TRUE(cache->isCached("5"));
    // Three reads from before, the held one and the one started after the clear.
    EXPECT_EQ(reads, 5);
}

TEST_F(ThumbnailCacheTest, MemoryIsBoundedByCountAndCost) {
    openable = false;  // every lookup keeps its fallback
    auto cache = makeCache();
    // The bound is inclusive, so one entry more than countLimit goes in and exactly one has to
    // leave.
    for (std::size_t i = 0; i <= ThumbnailCache::countLimit; ++i)
        cache->thumbnailData("id" + std::to_string(i), Bytes{1});
    EXPECT_FALSE(cache->isCached("id0"));  // the least recently used went
    EXPECT_TRUE(cache->isCached("id1"));
    EXPECT_TRUE(cache->isCached("id100"));

    // One block of 30 MiB fits, two together exceed the cost limit. big1 is newer than the small
    // entries, so the count limit alone would not have pushed it out.
    const Bytes big(30 * 1024 * 1024, 7);
    cache->thumbnailData("big1", big);
    cache->thumbnailData("big2", big);
    EXPECT_FALSE(cache->isCached("big1"));
    EXPECT_TRUE(cache->isCached("big2"));
    // An entry one byte over the whole limit is not kept, even with everything else evicted.
    cache->thumbnailData("huge", Bytes(ThumbnailCache::totalCostLimit + 1, 0));
    EXPECT_FALSE(cache->isCached("huge"));
}
