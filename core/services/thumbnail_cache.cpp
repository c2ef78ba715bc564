/*
 * Answers thumbnail lookups from a least-recently-used memory cache, backed by a database that is
 * opened on demand. The first lookup to miss an id records a load, reads outside the lock, hands
 * the result to those who joined, then stores it. entries_ holds the order and the bytes, index_
 * finds an entry by id, and totalCost_ is the sum of their sizes; the three change together under
 * mutex_. That mutex is not recursive, so the private helpers expect it held and must not call the
 * public methods.
 */
#include "core/services/thumbnail_cache.h"

#include <chrono>

namespace quorvane {

ThumbnailCache& ThumbnailCache::shared() {
    static ThumbnailCache cache(
        [] { return std::make_shared<DatabaseService>(kit::log::Logger("quorvane.database")); });
    return cache;
}

ThumbnailCache::ThumbnailCache(DatabaseOpener openDatabase, ThumbnailReader readThumbnail)
    : openDatabase_(std::move(openDatabase)),
      readThumbnail_(std::move(readThumbnail)) {
    if (!readThumbnail_)
        readThumbnail_ = [](DatabaseService& database, const std::string& imageId) {
            return database.getThumbnail(imageId);
        };
}

ThumbnailCache::~ThumbnailCache() {
    // The workers use this cache's members, so they must finish before those are destroyed. The
    // waiting is done on a local list, without holding preloadMutex_.
    std::vector<std::future<void>> running;
    {
        std::lock_guard lock(preloadMutex_);
        running.swap(preloads_);
    }
    for (auto& preload : running) preload.wait();
}

std::optional<ThumbnailCache::Bytes> ThumbnailCache::thumbnailData(const std::string& imageId,
                                                                   std::optional<Bytes> fallbackData) {
    std::promise<std::optional<Bytes>> promise;
    std::shared_future<std::optional<Bytes>> loadInFlight;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto bytes = cached(imageId)) return bytes;
        // Testing for a load in flight and recording a new one happen under
        // one lock, so at most one load per id runs.
        if (auto found = inFlightRequests_.find(imageId); found != inFlightRequests_.end()) {
            loadInFlight = found->second.result;
        } else {
            // The number tells loads of one id apart. If load 1 is running when clearCache drops
            // its record and a new lookup records load 2, load 1 finds 2 there at its end and
            // leaves the record alone.
            number = ++loadsStarted_;
            inFlightRequests_.emplace(imageId, InFlight{number, promise.get_future().share()});
        }
    }
    // A lookup that joins another's load only waits; it stores nothing.
    if (loadInFlight.valid()) return loadInFlight.get();

    std::optional<Bytes> result;
    try {
        result = load(imageId, fallbackData);
    } catch (...) {
        // The promise must be fulfilled whatever happens, or the lookups that joined would get a
        // broken-promise exception.
        result = fallbackData;
    }
    promise.set_value(result);

    // Dropping the record and storing the bytes share one lock, so no lookup in between finds
    // neither and starts a second read.
    std::lock_guard lock(mutex_);
    // After a clear, a newer load of the same id may be recorded; leave it.
    if (auto found = inFlightRequests_.find(imageId);
        found != inFlightRequests_.end() && found->second.number == number)
        inFlightRequests_.erase(found);
    if (result) store(imageId, *result);
    return result;
}

std::optional<ThumbnailCache::Bytes> ThumbnailCache::load(const std::string& imageId,
                                                          const std::optional<Bytes>& fallbackData) {
    std::shared_ptr<DatabaseService> database;
    {
        std::lock_guard lock(databaseMutex_);
        if (!databaseService_) {
            // A failed opening leaves the service absent, so the next load tries again.
            try {
                databaseService_ = openDatabase_();
            } catch (...) {
            }
            if (!databaseService_) return fallbackData;
        }
        // The read runs without databaseMutex_, so loads of different ids may use the same service
        // at once.
        database = databaseService_;
    }
    try {
        if (auto bytes = readThumbnail_(*database, imageId)) return bytes;
    } catch (...) {
    }
    return fallbackData;
}

void ThumbnailCache::preload(const std::vector<std::string>& imageIds) {
    if (imageIds.empty()) return;
    std::lock_guard lock(preloadMutex_);
    // Finished preloads are dropped at each call, which keeps the list from growing without end.
    std::erase_if(preloads_, [](const std::future<void>& preload) {
        return preload.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // The future has to be kept: one from std::async blocks in its destructor until the work ends,
    // which would make this call wait. The ids are copied because the caller's list may be gone by
    // then.
    preloads_.push_back(std::async(std::launch::async, [this, imageIds] {
        for (const auto& imageId : imageIds) thumbnailData(imageId);
    }));
}

void ThumbnailCache::clearCache() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    totalCost_ = 0;
    inFlightRequests_.clear();
}

void ThumbnailCache::removeFromCache(const std::string& imageId) {
    std::lock_guard lock(mutex_);
    forget(imageId);
}

bool ThumbnailCache::isCached(const std::string& imageId) const {
    std::lock_guard lock(mutex_);
    return index_.contains(imageId);
}

std::optional<ThumbnailCache::Bytes> ThumbnailCache::cached(const std::string& imageId) {
    auto found = index_.find(imageId);
    if (found == index_.end()) return std::nullopt;
    // Splicing moves the node without invalidating its iterator, so index_ needs no update.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->bytes;
}

void ThumbnailCache::store(const std::string& imageId, Bytes bytes) {
    // An old entry of the same id goes first, so its size is not counted twice.
    forget(imageId);
    totalCost_ += bytes.size();
    entries_.push_front(Entry{imageId, std::move(bytes)});
    index_[imageId] = entries_.begin();
    // Evict the least recently used entries until both limits hold again.
    while (!entries_.empty() && (entries_.size() > countLimit || totalCost_ > totalCostLimit)) {
        // Copied because forget erases the entry that owns this string. A single thumbnail over 50
        // MiB pushes out all the others and then itself, leaving the cache empty.
        std::string leastRecent = entries_.back().imageId;
        forget(leastRecent);
    }
}

void ThumbnailCache::forget(const std::string& imageId) {
    auto found = index_.find(imageId);
    if (found == index_.end()) return;
    // The size must be read before the erase below invalidates the iterator.
    totalCost_ -= found->second->bytes.size();
    entries_.erase(found->second);
    index_.erase(found);
}

}  // namespace quorvane
