#pragma once
// The image database as features see it. The live value opens one database for
// the process on its first use; when that fails, every operation throws
// `DatabaseError::connectionFailed("Database not initialized")` until the
// application is started again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dependencies/shared_service.h"
#include "core/models/gallery_item.h"
#include "core/models/generated_image.h"
#include "core/services/database_service.h"

namespace quorvane {

struct DatabaseServiceClient {
    using Bytes = std::vector<std::uint8_t>;

    // Every operation throws; the test value never does.
    /// Inserts the image, replacing a row with the same id.
    std::function<void(const GeneratedImage& image)> saveImage;
    /// Every image, newest first.
    std::function<std::vector<GeneratedImage>()> getAllImages;
    std::function<std::vector<GalleryItem>(std::int64_t limit, std::int64_t offset,
                                           DatabaseService::GallerySortOrder sortBy,
                                           const std::optional<std::string>& searchQuery)>
        getGalleryItems;
    std::function<std::int64_t(const std::optional<std::string>& searchQuery)> getGalleryCount;
    std::function<std::optional<Bytes>(const std::string& id)> getThumbnail;
    std::function<std::optional<GeneratedImage>(const std::string& id)> getFullImage;
    std::function<std::optional<GeneratedImage>(const std::string& id)> getImage;
    /// Throws `DatabaseError::notFound` for an unknown id.
    std::function<void(const std::string& id)> deleteImage;
    std::function<std::int64_t()> getImageCount;
    std::function<void()> clearAllImages;
    /// Images whose prompt contains the text, newest first, no limit.
    std::function<std::vector<GeneratedImage>(const std::string& query)> searchImages;

    /// On the process's one database, opened on first use.
    static DatabaseServiceClient live();
    /// On the database `shared` holds (tests give their own holder).
    static DatabaseServiceClient live(std::shared_ptr<SharedService<DatabaseService>> shared);
    /// Opens the database file in the application data folder with the logger
    /// "quorvane.database"; on failure logs the cause and answers null.
    static std::shared_ptr<DatabaseService> openDatabase();
    /// Answers nothing, zero or empty and never throws.
    static DatabaseServiceClient test();
};

}  // namespace quorvane
