/*
 * Stores generated images in one SQLite table and reads them back as full records or as gallery
 * rows without the picture bytes. The constructor opens the database and creates the table and
 * indexes, so later calls can rely on them. From then on the methods hold `mutex_` while they use
 * the connection: they prepare a statement, bind its values and turn rows into records through
 * `readRow`, which throws on a stored value of the wrong type. Thumbnail generation stands apart
 * and works only on the bytes it is given.
 */
#include "core/services/database_service.h"

#include <cmath>
#include <type_traits>

#include <QBuffer>
#include <QImage>
#include <sqlite3.h>

#include "core/utils/app_directories.h"
#include "core/utils/iso8601.h"

namespace quorvane {

namespace {

using Statement = SQLiteConnection::Statement;

// Statement texts are fixed here; every value is bound as a parameter.

constexpr std::string_view createTableSQL = R"(CREATE TABLE IF NOT EXISTS "images" (
    "id" TEXT PRIMARY KEY NOT NULL,
    "image_data" BLOB NOT NULL,
    "thumbnail_data" BLOB,
    "prompt" TEXT NOT NULL,
    "negative_prompt" TEXT,
    "width" INTEGER NOT NULL,
    "height" INTEGER NOT NULL,
    "steps" INTEGER NOT NULL,
    "guidance_scale" REAL NOT NULL,
    "seed" INTEGER,
    "model_variant" TEXT NOT NULL,
    "created_at" TEXT NOT NULL,
    "file_path" TEXT
))";
constexpr std::string_view createDateIndexSQL =
    R"(CREATE INDEX IF NOT EXISTS "index_images_on_created_at" ON "images" ("created_at"))";
constexpr std::string_view createPromptIndexSQL =
    R"(CREATE INDEX IF NOT EXISTS "index_images_on_prompt" ON "images" ("prompt"))";
// The date orders end on the id: with this index a page is read in order, and the
// rows before it are skipped in the index. Without it every row of the gallery,
// pictures and all, goes through a sort for each page.
constexpr std::string_view createDateOrderIndexSQL =
    R"(CREATE INDEX IF NOT EXISTS "index_images_on_created_at_and_id" ON "images" ("created_at", "id"))";

// Saving an id that already exists deletes the old row and inserts the new one, so columns that
// are now absent become null instead of keeping their old value. The parameter numbers match the
// binds in `saveImage`.
constexpr std::string_view insertSQL =
    R"(INSERT OR REPLACE INTO "images" ("id", "image_data", "thumbnail_data", "prompt", "negative_prompt", )"
    R"("width", "height", "steps", "guidance_scale", "seed", "model_variant", "created_at", "file_path") )"
    R"(VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))";

// `readRow` takes columns by position, so a column added or moved here has to be followed there.
const std::string selectImageSQL =
    R"(SELECT "id", "image_data", "thumbnail_data", "prompt", "negative_prompt", "width", "height", "steps", )"
    R"("guidance_scale", "seed", "model_variant", "created_at", "file_path" FROM "images")";
// Without the blobs a gallery page does not copy picture bytes. The other columns keep the order
// of the list above, which lets `readRow` serve both with one offset.
const std::string selectGalleryItemSQL =
    R"(SELECT "id", "prompt", "negative_prompt", "width", "height", "steps", )"
    R"("guidance_scale", "seed", "model_variant", "created_at", "file_path" FROM "images")";

// Every order ends on the id, so rows that tie on the sort key keep one
// order from page to page.
constexpr std::string_view newestFirst = R"( ORDER BY "created_at" DESC, "id" DESC)";
constexpr std::string_view oldestFirst = R"( ORDER BY "created_at" ASC, "id" ASC)";
// No collation is named, so SQLite compares prompts byte by byte: "Zebra" comes before "apple".
constexpr std::string_view promptOrder = R"( ORDER BY "prompt" ASC, "id" ASC)";

// A negative limit means no limit to SQLite.
constexpr std::string_view limitOffset = " LIMIT ?1 OFFSET ?2";
constexpr std::int64_t noLimit = -1;

// Takes ?3 because `limitOffset` uses ?1 and ?2, although this clause stands earlier in the
// statement.
constexpr std::string_view promptSearch = R"( WHERE "prompt" LIKE ?3)";

std::string_view orderClause(DatabaseService::GallerySortOrder order) {
    switch (order) {
        case DatabaseService::GallerySortOrder::dateDescending: return newestFirst;
        case DatabaseService::GallerySortOrder::dateAscending: return oldestFirst;
        case DatabaseService::GallerySortOrder::promptAlphabetical: return promptOrder;
    }
    // The three orders return inside the switch; this answers for a value outside them.
    return newestFirst;
}

// "cat" becomes "%cat%", which matches the text anywhere in a prompt. By default SQLite's LIKE
// ignores case for ASCII letters only.
std::string likePattern(const std::string& query) { return "%" + query + "%"; }

// An empty query counts as no search. The gallery page and its count both decide here, which keeps
// the total in agreement with the rows.
bool searches(const std::optional<std::string>& query) { return query && !query->empty(); }

[[noreturn]] void invalidColumn(const Statement& row, int column) {
    throw DatabaseError::queryFailed(std::string("Invalid value in column ") + row.columnName(column));
}

// The type is checked first because SQLite converts on reading: an integer would come back as text
// without an error.
std::string requiredText(const Statement& row, int column) {
    if (row.type(column) != SQLITE_TEXT) invalidColumn(row, column);
    return row.text(column);
}

// Only null gives nothing; a number or blob in the column still throws.
std::optional<std::string> optionalText(const Statement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return requiredText(row, column);
}

std::int64_t requiredInteger(const Statement& row, int column) {
    if (row.type(column) != SQLITE_INTEGER) invalidColumn(row, column);
    return row.integer(column);
}

// Integers pass as well as floats, since a whole number such as 0 reads as 0.0; text, blobs and
// null are refused.
double requiredReal(const Statement& row, int column) {
    int type = row.type(column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) invalidColumn(row, column);
    return row.real(column);
}

DatabaseService::Bytes requiredBlob(const Statement& row, int column) {
    if (row.type(column) != SQLITE_BLOB) invalidColumn(row, column);
    return row.blob(column);
}

// Reads one row of either select list. GeneratedImage rows carry the two
// blobs after the id; GalleryItem rows skip them.
template <class Record>
Record readRow(const Statement& row) {
    constexpr bool withBlobs = std::is_same_v<Record, GeneratedImage>;
    // The prompt is column 3 with the blobs and column 1 without them, so `c + 1` finds it in both
    // lists.
    constexpr int c = withBlobs ? 2 : 0;  // the columns after the id move by the blobs

    // Checked before the record is filled, so a row with an unknown model fails before its picture
    // bytes are copied.
    auto variantText = requiredText(row, c + 8);
    auto variant = ModelVariant::fromRawValue(variantText);
    if (!variant) throw DatabaseError::queryFailed("Invalid model variant: " + variantText);

    Record record;
    record.id = requiredText(row, 0);
    // The branch is dropped at compile time for `GalleryItem`, which therefore needs no blob
    // members.
    if constexpr (withBlobs) {
        record.imageData = requiredBlob(row, 1);
        if (!row.isNull(2)) record.thumbnailData = requiredBlob(row, 2);
    }
    record.prompt = requiredText(row, c + 1);
    record.negativePrompt = optionalText(row, c + 2);
    record.width = requiredInteger(row, c + 3);
    record.height = requiredInteger(row, c + 4);
    record.steps = requiredInteger(row, c + 5);
    record.guidanceScale = static_cast<float>(requiredReal(row, c + 6));
    // The seed is stored as its 64-bit pattern read as a signed integer.
    if (!row.isNull(c + 7)) record.seed = static_cast<std::uint64_t>(requiredInteger(row, c + 7));
    record.modelVariant = *variant;
    auto createdText = requiredText(row, c + 9);
    auto createdAt = parseUTCMilliseconds(createdText);
    if (!createdAt) throw DatabaseError::queryFailed("Invalid creation date: " + createdText);
    record.createdAt = *createdAt;
    record.filePath = optionalText(row, c + 10);
    return record;
}

}  // namespace

const std::array<DatabaseService::GallerySortOrder, 3> DatabaseService::GallerySortOrder::allCases = {
    dateDescending, dateAscending, promptAlphabetical};

std::optional<DatabaseService::GallerySortOrder> DatabaseService::GallerySortOrder::fromRawValue(
    std::string_view rawValue) {
    for (auto order : allCases)
        if (order.rawValue() == rawValue) return order;
    return std::nullopt;
}

// `fromRawValue` matches against these texts, so after a rewording a value kept under the old text
// is no longer recognised.
std::string DatabaseService::GallerySortOrder::rawValue() const {
    switch (value_) {
        case dateDescending: return "Newest First";
        case dateAscending: return "Oldest First";
        case promptAlphabetical: return "Prompt A-Z";
    }
    return {};
}

std::filesystem::path DatabaseService::defaultDatabasePath() { return applicationDataDirectory() / "quorvane.db"; }

namespace {

// The default file's path, after its folder has been made.
std::filesystem::path preparedDefaultPath() {
    // SQLite creates a missing database file but not a missing folder. An existing folder is left
    // as it is.
    std::filesystem::create_directories(applicationDataDirectory());
    return DatabaseService::defaultDatabasePath();
}

}  // namespace

// The folder is made while the argument is evaluated, before the other constructor opens the file.
DatabaseService::DatabaseService(kit::log::Logger logger) : DatabaseService(preparedDefaultPath(), std::move(logger)) {}

// For this name SQLite keeps the database in memory, private to the connection and gone when it
// closes.
DatabaseService::DatabaseService(InMemory, kit::log::Logger logger) : DatabaseService(":memory:", std::move(logger)) {}

DatabaseService::DatabaseService(const std::filesystem::path& path, kit::log::Logger logger)
    : logger_(std::move(logger)) {
    try {
        // The flags create a missing file, make SQLite serialise use of the connection across
        // threads, and let a name that begins with "file:" be read as a URI.
        db_.emplace(path.string(),
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
        // Set before the tables are created, so that a lock held by another connection is already
        // waited for there.
        db_->setBusyTimeout(busyTimeout);
        logger_.info("Database connected at: " + path.string());
        createTables();
    } catch (const Error& error) {
        // A `migrationFailed` thrown by `createTables` is an `Error` too and ends up here, so the
        // constructor reports it as `connectionFailed` with "Migration failed: " inside the text.
        throw DatabaseError::connectionFailed(error.description());
    }
}

// The statements all say IF NOT EXISTS, so running them on an existing database is harmless to its
// rows; for the same reason a column changed in the text above does not reach a table that already
// exists.
void DatabaseService::createTables() {
    try {
        db_->execute(createTableSQL);
        db_->execute(createDateIndexSQL);
        db_->execute(createPromptIndexSQL);
        db_->execute(createDateOrderIndexSQL);
    } catch (const SQLiteError& error) {
        throw DatabaseError::migrationFailed(error.description());
    }
    logger_.info("Database tables created/verified");
}

// Steps through the statement to its end. A throw from `readRow` leaves the loop, so one
// unreadable row fails the whole query instead of being left out. Callers hold `mutex_` and have
// bound the values already.
template <class Record>
std::vector<Record> DatabaseService::readRows(Statement& statement) {
    std::vector<Record> records;
    while (statement.step()) records.push_back(readRow<Record>(statement));
    return records;
}

// The inner block releases the lock before logging, and the message is reached only when the
// insert succeeded.
void DatabaseService::saveImage(const GeneratedImage& image) {
    {
        std::lock_guard lock(mutex_);
        try {
            auto insert = db_->prepare(insertSQL);
            // SQLite integers are signed, so a seed of 18446744073709551615 is stored as -1 and
            // `readRow` casts it back to the same seed.
            insert.bind(1, image.id)
                .bind(2, image.imageData)
                .bind(3, image.thumbnailData)
                .bind(4, image.prompt)
                .bind(5, image.negativePrompt)
                .bind(6, image.width)
                .bind(7, image.height)
                .bind(8, image.steps)
                .bind(9, static_cast<double>(image.guidanceScale))
                .bind(10,
                      image.seed ? std::optional<std::int64_t>(static_cast<std::int64_t>(*image.seed)) : std::nullopt)
                .bind(11, image.modelVariant.rawValue())
                .bind(12, formatUTCMilliseconds(image.createdAt))
                .bind(13, image.filePath);
            insert.run();
        } catch (const SQLiteError& error) {
            throw DatabaseError::insertFailed(error.description());
        }
    }
    logger_.info("Saved image: " + image.id);
}

std::optional<GeneratedImage> DatabaseService::getImage(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto select = db_->prepare(selectImageSQL + R"( WHERE "id" = ?1 LIMIT 1)");
    select.bind(1, id);
    auto rows = readRows<GeneratedImage>(select);
    if (rows.empty()) return std::nullopt;
    // Moved out so that the picture bytes are not copied again.
    return std::move(rows.front());
}

std::optional<GeneratedImage> DatabaseService::getFullImage(const std::string& id) { return getImage(id); }

std::vector<GeneratedImage> DatabaseService::getAllImages(std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset, bool sortDescending) {
    std::lock_guard lock(mutex_);
    auto select = db_->prepare(selectImageSQL + std::string(sortDescending ? newestFirst : oldestFirst) +
                               std::string(limitOffset));
    // SQLite accepts OFFSET only together with LIMIT, so both are bound in every case. Limit 10
    // with offset 20 gives rows 21 to 30; an offset without a limit is ignored and reading starts
    // at the first row.
    select.bind(1, limit.value_or(noLimit)).bind(2, limit ? offset.value_or(0) : 0);
    return readRows<GeneratedImage>(select);
}

std::vector<GeneratedImage> DatabaseService::searchImages(const std::string& query, std::optional<std::int64_t> limit) {
    std::lock_guard lock(mutex_);
    auto select =
        db_->prepare(selectImageSQL + std::string(promptSearch) + std::string(newestFirst) + std::string(limitOffset));
    // An empty query turns into "%%" here and matches every prompt.
    select.bind(1, limit.value_or(noLimit)).bind(2, std::int64_t{0}).bind(3, likePattern(query));
    return readRows<GeneratedImage>(select);
}

std::vector<GeneratedImage> DatabaseService::getImagesByModel(ModelVariant model, std::optional<std::int64_t> limit) {
    std::lock_guard lock(mutex_);
    // The model is ?3 for the same reason as in `promptSearch`: the limit and offset own the first
    // two numbers.
    auto select = db_->prepare(selectImageSQL + R"( WHERE "model_variant" = ?3)" + std::string(newestFirst) +
                               std::string(limitOffset));
    select.bind(1, limit.value_or(noLimit)).bind(2, std::int64_t{0}).bind(3, model.rawValue());
    return readRows<GeneratedImage>(select);
}

void DatabaseService::deleteImage(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        db_->prepare(R"(DELETE FROM "images" WHERE "id" = ?1)").bind(1, id).run();
        // The count belongs to the most recent change on the connection, so it is read under the
        // same lock as the delete. Zero means no row had the id.
        if (db_->changes() == 0) throw DatabaseError::notFound("Image with ID " + id + " not found");
    }
    logger_.info("Deleted image: " + id);
}

// 1200 ids run as three statements of 500, 500 and 200. An empty list runs none, and ids without a
// row are passed over, where `deleteImage` would throw.
void DatabaseService::deleteImages(const std::vector<std::string>& ids) {
    // One placeholder per id, in chunks that stay below SQLite's parameter limit.
    constexpr std::size_t chunk = 500;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t start = 0; start < ids.size(); start += chunk) {
            std::size_t count = std::min(chunk, ids.size() - start);
            std::string sql = R"(DELETE FROM "images" WHERE "id" IN (?)";
            // Starts at 1 because the first placeholder is already in the text; the outer loop
            // guarantees at least one id.
            for (std::size_t i = 1; i < count; ++i) sql += ", ?";
            sql += ")";
            auto remove = db_->prepare(sql);
            // Parameters count from 1 and start afresh in each chunk, so `ids[500]` is parameter 1
            // of the second statement.
            for (std::size_t i = 0; i < count; ++i) remove.bind(static_cast<int>(i + 1), ids[start + i]);
            remove.run();
        }
    }
    logger_.info(fmt::format("Deleted {} images", ids.size()));
}

std::int64_t DatabaseService::getImageCount() { return getGalleryCount(std::nullopt); }

std::int64_t DatabaseService::getDatabaseSize() {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        path = db_->filename();
    }
    // An in-memory database has no file name, and its size is given as 0.
    if (path.empty()) return 0;
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

void DatabaseService::clearAllImages() {
    {
        std::lock_guard lock(mutex_);
        db_->execute(R"(DELETE FROM "images")");
        // The file keeps the pages the pictures took, free for new rows: give the
        // disk space back, as clearing is where a user frees it.
        try {
            db_->execute("VACUUM");
        } catch (const SQLiteError& error) {
            // The rows are already deleted by now, so a failed VACUUM is only logged and the
            // clearing still counts as done.
            logger_.warning("Could not give the cleared images' space back: " + error.description());
        }
    }
    logger_.info("Cleared all images from database");
}

std::vector<GalleryItem> DatabaseService::getGalleryItems(std::int64_t limit, std::int64_t offset,
                                                          GallerySortOrder sortBy,
                                                          const std::optional<std::string>& searchQuery) {
    std::lock_guard lock(mutex_);
    bool search = searches(searchQuery);
    // An ORDER BY column cannot be bound as a parameter, so the order is picked from the fixed
    // clauses.
    auto select = db_->prepare(selectGalleryItemSQL + std::string(search ? promptSearch : "") +
                               std::string(orderClause(sortBy)) + std::string(limitOffset));
    select.bind(1, limit).bind(2, offset);
    // Bound only when the search clause is present, as the statement otherwise has no third
    // parameter.
    if (search) select.bind(3, likePattern(*searchQuery));
    return readRows<GalleryItem>(select);
}

std::int64_t DatabaseService::getGalleryCount(const std::optional<std::string>& searchQuery) {
    std::lock_guard lock(mutex_);
    bool search = searches(searchQuery);
    // The search text is ?1 here, unlike in `promptSearch`, because a count has no limit or
    // offset.
    auto count = db_->prepare(search ? R"(SELECT COUNT(*) FROM "images" WHERE "prompt" LIKE ?1)"
                                     : R"(SELECT COUNT(*) FROM "images")");
    if (search) count.bind(1, likePattern(*searchQuery));
    // COUNT(*) without grouping yields exactly one row, 0 for an empty table, so there is a value
    // to read after one step.
    count.step();
    return count.integer(0);
}

std::optional<DatabaseService::Bytes> DatabaseService::getThumbnail(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto select = db_->prepare(R"(SELECT "thumbnail_data" FROM "images" WHERE "id" = ?1 LIMIT 1)");
    select.bind(1, id);
    // The step comes first because a column can be read only once a row is there. An unknown id
    // and an image without a thumbnail give the same answer.
    if (!select.step() || select.isNull(0)) return std::nullopt;
    return select.blob(0);
}

std::optional<DatabaseService::Bytes> DatabaseService::generateThumbnail(const Bytes& data, int maxSize) {
    if (maxSize <= 0 || data.empty()) return std::nullopt;
    QImage source;
    // The height is tested because the aspect ratio divides by it.
    if (!source.loadFromData(data.data(), static_cast<int>(data.size())) || source.height() == 0) return std::nullopt;

    // The longer side becomes maxSize; the other is cut toward zero.
    double aspect = double(source.width()) / double(source.height());
    // With `maxSize` 256, a 1024x512 picture has aspect 2 and becomes 256x128, and 512x1024
    // becomes 128x256. A square keeps both sides at 256, and smaller pictures are enlarged.
    int width = maxSize, height = maxSize;
    if (aspect > 1)
        height = static_cast<int>(std::trunc(maxSize / aspect));
    else
        width = static_cast<int>(std::trunc(maxSize * aspect));
    // A very long picture can lose its short side: 1000x1 at 256 gives 256 / 1000, cut to 0.
    if (width <= 0 || height <= 0) return std::nullopt;

    // The proportions are already in `width` and `height`, so Qt is told to take them exactly.
    QImage thumbnail = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (thumbnail.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !thumbnail.save(&buffer, "PNG")) return std::nullopt;
    return Bytes(png.begin(), png.end());
}

}  // namespace quorvane
