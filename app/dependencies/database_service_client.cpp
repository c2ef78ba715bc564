/*
 * Builds the set of functions through which features reach the image database. Each live function
 * captures one shared holder and goes through `withDatabase`, which asks the holder for the
 * database at the time of the call, so making a client opens nothing by itself. A failed opening
 * is logged in `openDatabase` and reaches callers as an error from the operation they tried.
 */
#include "app/dependencies/database_service_client.h"

#include <exception>

#include "kit/log/logger.h"

namespace quorvane {

namespace {

/// Calls `work` with the holder's database; throws when the holder has none.
template <class Work>
auto withDatabase(const std::shared_ptr<SharedService<DatabaseService>>& shared, Work&& work) {
    // This local pointer keeps the database alive until `work` has returned, even if the holder
    // lets go of it meanwhile.
    const std::shared_ptr<DatabaseService> database = shared->get();
    if (!database) throw DatabaseError::connectionFailed("Database not initialized");
    // The plain `auto` return type hands the result back by value, never as a reference into the
    // database; a `work` that returns nothing, as in `saveImage`, fits as well.
    return work(*database);
}

}  // namespace

// No exception leaves this function: failure becomes null, which `withDatabase` turns into its own
// error. The original cause is therefore found only in the log.
std::shared_ptr<DatabaseService> DatabaseServiceClient::openDatabase() {
    kit::log::Logger logger("quorvane.database");
    try {
        return std::make_shared<DatabaseService>(logger);
    } catch (const std::exception& e) {
        // The client keeps no database for the rest of the run; say why once.
        logger.error(std::string("The image database could not be opened: ") + e.what());
    } catch (...) {
        // Reached by a thrown value not derived from `std::exception`, which has no `what()` text
        // to log.
        logger.error("The image database could not be opened.");
    }
    return nullptr;
}

DatabaseServiceClient DatabaseServiceClient::live() {
    // Initialised by the first call only, so clients made later share this holder and its
    // database. `openDatabase` is passed as a function here, not called.
    static const auto shared = std::make_shared<SharedService<DatabaseService>>(openDatabase);
    return live(shared);
}

// The lambdas copy the shared pointer, so the holder lives as long as any copy of these functions
// does. The initialisers must keep the order in which the header declares the members.
DatabaseServiceClient DatabaseServiceClient::live(std::shared_ptr<SharedService<DatabaseService>> shared) {
    return {
        .saveImage =
            [shared](const GeneratedImage& image) {
                // Capturing by reference is enough for the inner lambda, because `withDatabase`
                // runs it before returning.
                withDatabase(shared, [&](DatabaseService& db) { db.saveImage(image); });
            },
        .getAllImages =
            [shared] {
                return withDatabase(shared, [](DatabaseService& db) {
                    return db.getAllImages(std::nullopt, std::nullopt, /*sortDescending=*/true);
                });
            },
        .getGalleryItems =
            [shared](std::int64_t limit, std::int64_t offset, DatabaseService::GallerySortOrder sortBy,
                     const std::optional<std::string>& searchQuery) {
                return withDatabase(shared, [&](DatabaseService& db) {
                    return db.getGalleryItems(limit, offset, sortBy, searchQuery);
                });
            },
        .getGalleryCount =
            [shared](const std::optional<std::string>& searchQuery) {
                return withDatabase(shared, [&](DatabaseService& db) { return db.getGalleryCount(searchQuery); });
            },
        .getThumbnail =
            [shared](const std::string& id) {
                return withDatabase(shared, [&](DatabaseService& db) { return db.getThumbnail(id); });
            },
        .getFullImage =
            [shared](const std::string& id) {
                // Makes the same call as `getImage` below, so a change meant for both has to be
                // made in both.
                return withDatabase(shared, [&](DatabaseService& db) { return db.getImage(id); });
            },
        .getImage =
            [shared](const std::string& id) {
                return withDatabase(shared, [&](DatabaseService& db) { return db.getImage(id); });
            },
        .deleteImage =
            [shared](const std::string& id) { withDatabase(shared, [&](DatabaseService& db) { db.deleteImage(id); }); },
        .getImageCount =
            [shared] { return withDatabase(shared, [](DatabaseService& db) { return db.getImageCount(); }); },
        .clearAllImages = [shared] { withDatabase(shared, [](DatabaseService& db) { db.clearAllImages(); }); },
        .searchImages =
            [shared](const std::string& query) {
                return withDatabase(shared, [&](DatabaseService& db) { return db.searchImages(query, std::nullopt); });
            },
    };
}

// Uses no holder and opens no file. Each member is still set, since calling an empty
// `std::function` would throw. Deleting an unknown id succeeds silently here, unlike in the live
// value.
DatabaseServiceClient DatabaseServiceClient::test() {
    return {
        .saveImage = [](const GeneratedImage&) {},
        .getAllImages = [] { return std::vector<GeneratedImage>{}; },
        .getGalleryItems = [](std::int64_t, std::int64_t, DatabaseService::GallerySortOrder,
                              const std::optional<std::string>&) { return std::vector<GalleryItem>{}; },
        .getGalleryCount = [](const std::optional<std::string>&) { return std::int64_t{0}; },
        .getThumbnail = [](const std::string&) -> std::optional<Bytes> { return std::nullopt; },
        .getFullImage = [](const std::string&) -> std::optional<GeneratedImage> { return std::nullopt; },
        .getImage = [](const std::string&) -> std::optional<GeneratedImage> { return std::nullopt; },
        .deleteImage = [](const std::string&) {},
        .getImageCount = [] { return std::int64_t{0}; },
        .clearAllImages = [] {},
        .searchImages = [](const std::string&) { return std::vector<GeneratedImage>{}; },
    };
}

}  // namespace quorvane
