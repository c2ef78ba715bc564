#pragma once
// The image database: one SQLite file "quorvane.db" in the application data
// folder with one table "images", a row per kept image. Saves, paged and
// searchable gallery listings without image bytes, single images with their
// bytes, thumbnails by id, counts, deletion and clearing, plus the stateless
// thumbnail maker.
//
// Every operation holds the service's lock for its whole run, so one thread
// at a time uses the connection. A second connection to the same file (the
// thumbnail cache's) waits up to `busyTimeout` for the other's lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/gallery_item.h"
#include "core/models/generated_image.h"
#include "core/models/model_variant.h"
#include "core/services/database_error.h"
#include "core/services/sqlite_connection.h"
#include "kit/log/logger.h"

namespace quorvane {

class DatabaseService {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// The orders of a gallery page; the raw values are the labels the gallery shows.
    class GallerySortOrder {
    public:
        enum Case { dateDescending, dateAscending, promptAlphabetical };

        constexpr GallerySortOrder(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }

        static const std::array<GallerySortOrder, 3> allCases;
        /// Exact, case-sensitive match of a raw value; nothing for any other text.
        static std::optional<GallerySortOrder> fromRawValue(std::string_view rawValue);
        /// "Newest First", "Oldest First", "Prompt A-Z".
        std::string rawValue() const;

    private:
        Case value_;
    };

    /// Selects the private in-memory form of the constructor.
    struct InMemory {};
    static constexpr InMemory inMemory{};

    /// How long a statement waits for the other connection's lock.
    static constexpr std::chrono::milliseconds busyTimeout{5000};

    /// "quorvane.db" in the application data folder.
    static std::filesystem::path defaultDatabasePath();

    /// Opens the default file, creating the application data folder first
    /// (folder errors pass through unchanged). Throws `DatabaseError::connectionFailed`.
    explicit DatabaseService(kit::log::Logger logger);
    /// Opens or creates the file at `path` and its table. Throws `DatabaseError::connectionFailed`.
    DatabaseService(const std::filesystem::path& path, kit::log::Logger logger);
    /// A private in-memory database with the same table.
    DatabaseService(InMemory, kit::log::Logger logger);

    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;

    // SQLite failures of the operations below reach the caller as
    // `SQLiteError` unless stated otherwise; reading a stored row that is not
    // valid fails with `DatabaseError::queryFailed`.

    /// Inserts the row, or replaces the row with the same id whole. Throws `insertFailed`.
    void saveImage(const GeneratedImage& image);
    std::optional<GeneratedImage> getImage(const std::string& id);
    /// The same as `getImage`.
    std::optional<GeneratedImage> getFullImage(const std::string& id);
    /// By creation time; `offset` applies only with a `limit`.
    std::vector<GeneratedImage> getAllImages(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                                             bool sortDescending);
    /// Rows whose prompt is LIKE "%" + query + "%", newest first.
    std::vector<GeneratedImage> searchImages(const std::string& query, std::optional<std::int64_t> limit);
    /// Rows of one model, newest first.
    std::vector<GeneratedImage> getImagesByModel(ModelVariant model, std::optional<std::int64_t> limit);
    /// Throws `notFound` when no row has that id.
    void deleteImage(const std::string& id);
    /// Deletes whichever of the ids are stored.
    void deleteImages(const std::vector<std::string>& ids);
    std::int64_t getImageCount();
    /// Size in bytes of the database file; 0 for an in-memory database.
    std::int64_t getDatabaseSize();
    void clearAllImages();
    /// One gallery page without image bytes. A present, non-empty search text
    /// keeps the rows whose prompt is LIKE "%" + text + "%": its "%" and "_"
    /// keep their LIKE meaning, ASCII letters match in either case.
    std::vector<GalleryItem> getGalleryItems(std::int64_t limit, std::int64_t offset, GallerySortOrder sortBy,
                                             const std::optional<std::string>& searchQuery);
    /// Rows under the same search rule as `getGalleryItems`.
    std::int64_t getGalleryCount(const std::optional<std::string>& searchQuery);
    /// The thumbnail bytes; nothing when there is no row or no thumbnail.
    std::optional<Bytes> getThumbnail(const std::string& id);

    /// A PNG thumbnail whose longer side is `maxSize` pixels (smaller images
    /// are enlarged; the other side is cut toward zero). Nothing when the
    /// bytes are not a decodable image or the result would be empty.
    static std::optional<Bytes> generateThumbnail(const Bytes& data, int maxSize);

private:
    void createTables();
    template <class Record>
    std::vector<Record> readRows(SQLiteConnection::Statement& statement);

    kit::log::Logger logger_;
    std::mutex mutex_;
    std::optional<SQLiteConnection> db_;
};

}  // namespace quorvane
