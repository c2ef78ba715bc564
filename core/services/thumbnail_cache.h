#pragma once
// The process's one source of gallery thumbnails: recently used thumbnail
// bytes in a bounded memory cache (100 entries, 50 MiB), missing ones read
// from the image database through a connection of the cache's own, opened at
// its first load. However many views ask, one id is read at most once at a
// time: later lookups join the load in flight.
//
// Every operation may be called from any thread. The cache's state is kept
// under its own lock; database reads run outside it. `thumbnailData` blocks
// the calling thread until the bytes are there, so call it off the UI thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/services/database_service.h"

namespace quorvane {

class ThumbnailCache {
public:
    using Bytes = std::vector<std::uint8_t>;
    /// Opens the connection the cache reads from; throws (or returns null) when it cannot.
    using DatabaseOpener = std::function<std::shared_ptr<DatabaseService>()>;
    /// Reads one id's thumbnail from an open database.
    using ThumbnailReader = std::function<std::optional<Bytes>(DatabaseService&, const std::string& imageId)>;

    static constexpr std::size_t countLimit = 100;
    static constexpr std::size_t totalCostLimit = 50 * 1024 * 1024;

    /// The shared instance, created on first use; it opens the default
    /// database file with a logger labelled "quorvane.database".
    static ThumbnailCache& shared();

    /// A cache that opens its database with `openDatabase` and reads with
    /// `readThumbnail` (`DatabaseService::getThumbnail` when empty).
    explicit ThumbnailCache(DatabaseOpener openDatabase, ThumbnailReader readThumbnail = {});
    /// Waits for the preloads still running.
    ~ThumbnailCache();
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    /// The id's thumbnail: from memory, else from the load in flight for the
    /// id, else from a new load. A load yields the database's bytes, or
    /// `fallbackData` when the database cannot be opened or read or holds no
    /// thumbnail. Whatever the lookup that started the load gets is kept in
    /// memory; a nothing is not, so the next lookup reads again. Never fails.
    std::optional<Bytes> thumbnailData(const std::string& imageId, std::optional<Bytes> fallbackData = std::nullopt);
    /// Returns at once; looks up each id in the given order on a worker of
    /// its own, keeping what it finds.
    void preload(const std::vector<std::string>& imageIds);
    /// Empties the memory and forgets the loads in flight (which still run
    /// to their end and keep their result).
    void clearCache();
    /// Drops one id from memory; a load in flight for it is left alone.
    void removeFromCache(const std::string& imageId);
    bool isCached(const std::string& imageId) const;

private:
    struct Entry {
        std::string imageId;
        Bytes bytes;
    };
    struct InFlight {
        std::uint64_t number;
        std::shared_future<std::optional<Bytes>> result;
    };

    std::optional<Bytes> load(const std::string& imageId, const std::optional<Bytes>& fallbackData);
    // The memory cache, least recently used last; called under `mutex_`.
    std::optional<Bytes> cached(const std::string& imageId);
    void store(const std::string& imageId, Bytes bytes);
    void forget(const std::string& imageId);

    DatabaseOpener openDatabase_;
    ThumbnailReader readThumbnail_;

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t totalCost_ = 0;
    std::unordered_map<std::string, InFlight> inFlightRequests_;
    std::uint64_t loadsStarted_ = 0;

    // Opening is serialised on its own lock, so lookups that hit the memory
    // cache never wait for it.
    std::mutex databaseMutex_;
    std::shared_ptr<DatabaseService> databaseService_;

    std::mutex preloadMutex_;
    std::vector<std::future<void>> preloads_;
};

}  // namespace quorvane
