/*
 * Checks the image database mostly through real files in a temporary folder: what is stored, how
 * it is listed, and how failures are reported. Records get times counted from one fixed moment, so
 * orders and stored text can be expected exactly. Some tests go around the service, with the
 * sqlite3 tool or a connection of their own, to see the raw file or to plant rows and tables the
 * service would not write. The gallery tests share six rows saved before each test, and the log is
 * captured where the messages matter.
 */
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

#include "core/services/database_service.h"
#include "core/services/sqlite_connection.h"
#include "kit/log/logger.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using namespace std::chrono;
using SortOrder = DatabaseService::GallerySortOrder;

namespace {

// The log captures below ask for messages under this same name.
kit::log::Logger databaseLogger() { return kit::log::Logger("quorvane.database"); }

// One flat colour is enough, as the thumbnail test looks only at sizes.
std::vector<std::uint8_t> pngOfSize(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {png.begin(), png.end()};
}

// 2024-03-01 12:00:00 UTC plus `minutes`.
system_clock::time_point at(int minutes) { return sys_days{2024y / 3 / 1} + 12h + std::chrono::minutes{minutes}; }

// Whatever a test does not pass in is fixed, so equal arguments give equal records. The four image
// bytes are no complete picture; tests that need a decodable one use pngOfSize.
GeneratedImage record(std::string id, std::string prompt, system_clock::time_point createdAt) {
    return GeneratedImage{
        .id = std::move(id),
        .imageData = {0x89, 'P', 'N', 'G'},
        .thumbnailData = std::vector<std::uint8_t>{1, 2, 3},
        .prompt = std::move(prompt),
        .negativePrompt = "blur",
        .width = 1024,
        .height = 768,
        .steps = 9,
        .guidanceScale = 3.5f,
        .seed = 42,
        .modelVariant = ModelVariant::full,
        .createdAt = createdAt,
        .filePath = std::nullopt,
    };
}

// Takes whole images and gallery items alike, as both have an id, and keeps their order so that
// tests can compare sort orders.
std::vector<std::string> idsOf(const auto& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

// Output of the sqlite3 command-line tool run on `file`.
std::string sqliteShell(const std::filesystem::path& file, const std::string& command) {
    // Both parts stand in single quotes for the shell, so neither may contain one; that is why the
    // queries passed here have no quoted text.
    std::string line = "sqlite3 '" + file.string() + "' '" + command + "'";
    // The deleter closes the pipe on every way out. If popen fails the pointer is null, the loop
    // does not run and the answer is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    std::string out;
    // fgets takes at most 511 characters at a time; a longer line arrives in pieces that join up
    // again in `out`.
    char chunk[512];
    while (pipe && fgets(chunk, sizeof chunk, pipe.get())) out += chunk;
    return out;
}

// Each test gets a folder and a database file of its own. `dir` must stay declared before `file`,
// which is built from it, and it outlives any service a derived fixture holds.
class DatabaseServiceTest : public ::testing::Test {
protected:
    quorvane::testing::TempDir dir{"quorvane-db"};
    std::filesystem::path file = dir / "quorvane.db";
};

}  // namespace

TEST_F(DatabaseServiceTest, TheSQLiteToolReadsTheFileAsWritten) {
    // A missing tool gives a non-zero status, and the test is then skipped rather than failed.
    if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 tool not installed";
    {
        // The scope ends the service before the tool opens the file.
        DatabaseService database(file, databaseLogger());
        auto image = record("A", "a lighthouse", at(5) + 9s + 123456us);
        // All 64 bits set: SQLite's integers are signed, so the raw column shows this seed as -1.
        image.seed = 18446744073709551615ull;
        database.saveImage(image);
        auto unseeded = record("B", "a harbour", at(6));
        unseeded.seed = std::nullopt;
        database.saveImage(unseeded);
    }
    auto schema = sqliteShell(file, ".schema");
    // The tool itself writes IF NOT EXISTS in front of a quoted table name, so this also shows
    // that the name was quoted when the table was created.
    EXPECT_NE(schema.find("CREATE TABLE IF NOT EXISTS \"images\" ("), std::string::npos) << schema;
    EXPECT_NE(schema.find("\"guidance_scale\" REAL NOT NULL"), std::string::npos) << schema;
    EXPECT_NE(schema.find("CREATE INDEX \"index_images_on_created_at\" ON \"images\" (\"created_at\")"),
              std::string::npos)
        << schema;
    EXPECT_NE(schema.find("CREATE INDEX \"index_images_on_prompt\" ON \"images\" (\"prompt\")"), std::string::npos)
        << schema;
    // A page in date order is read from the index, with no sort of the whole table.
    for (const char* order : {"DESC", "ASC"}) {
        // Any sorting step, even one for the id tie-break alone, would show in the plan as a TEMP
        // B-TREE, so the index has to supply the whole order in both directions.
        const std::string plan =
            sqliteShell(file, std::string("EXPLAIN QUERY PLAN SELECT id, prompt FROM images ORDER BY created_at ") +
                                  order + ", id " + order + " LIMIT 20 OFFSET 40");
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }

    // One line per row, columns split by bars. The absent seed is NULL and prints as nothing,
    // 09.123456 seconds are cut to 09.123, and whole seconds still get three decimals. The typeof
    // columns show that 3.5 is kept as a number and a missing path as NULL.
    EXPECT_EQ(sqliteShell(file,
                          "SELECT id, seed, created_at, typeof(guidance_scale), guidance_scale, "
                          "typeof(file_path) FROM images ORDER BY id"),
              "A|-1|2024-03-01T12:05:09.123|real|3.5|null\n"
              "B||2024-03-01T12:06:00.000|real|3.5|null\n");
}

TEST_F(DatabaseServiceTest, RecordsReadBackAsSaved) {
    DatabaseService database(file, databaseLogger());
    // Just under a full second: rounding would give 12:00:01.000, cutting gives 12:00:00.999.
    auto full = record("A", "a lighthouse", at(0) + 999999us);
    // Must come back unsigned and unchanged although the column holds a signed integer.
    full.seed = 18446744073709551615ull;
    full.filePath = "/tmp/a.png";
    auto bare = record("B", "fog", at(1));
    bare.seed = std::nullopt;
    bare.negativePrompt = std::nullopt;
    bare.thumbnailData = std::nullopt;
    // Empty image data is a valid value and must read back as empty, not as an error.
    bare.imageData = {};
    database.saveImage(full);
    database.saveImage(bare);

    auto expected = full;
    expected.createdAt = at(0) + 999ms;  // cut to whole milliseconds
    EXPECT_EQ(database.getImage("A"), expected);
    EXPECT_EQ(database.getFullImage("B"), bare);
    EXPECT_EQ(database.getImage("missing"), std::nullopt);
    EXPECT_EQ(database.getThumbnail("A"), full.thumbnailData);
    // A row without a thumbnail and a missing row both answer nullopt, so a caller cannot tell
    // them apart here.
    EXPECT_EQ(database.getThumbnail("B"), std::nullopt);
    EXPECT_EQ(database.getThumbnail("missing"), std::nullopt);

    // Saving an id again replaces the whole row.
    auto replaced = record("A", "a different prompt", at(3));
    // The first version had a thumbnail and a file path. A save that wrote only the fields present
    // would leave them behind and fail the comparison below.
    replaced.thumbnailData = std::nullopt;
    database.saveImage(replaced);
    EXPECT_EQ(database.getImageCount(), 2);
    EXPECT_EQ(database.getImage("A"), replaced);
    // The replaced row sorts by its new time, minute 3, so the one from minute 1 now comes first.
    EXPECT_EQ(database.getGalleryItems(10, 0, SortOrder::dateAscending, std::nullopt),
              (std::vector{GalleryItem::from(bare), GalleryItem::from(replaced)}));
}

TEST_F(DatabaseServiceTest, OpeningAnExistingFileKeepsItsRows) {
    // The temporary service is gone at the end of this statement, so the next one really reopens
    // the file. The capture starts afterwards and sees the second opening only.
    DatabaseService(file, databaseLogger()).saveImage(record("A", "kept", at(0)));
    kit::log::LogCapture capture;
    DatabaseService reopened(file, databaseLogger());
    EXPECT_EQ(reopened.getImageCount(), 1);
    EXPECT_EQ(
        capture.messages("quorvane.database"),
        (std::vector<std::string>{"Database connected at: " + file.string(), "Database tables created/verified"}));
    EXPECT_GT(reopened.getDatabaseSize(), 0);
    // A database in memory has no file, and its size is reported as 0.
    EXPECT_EQ(DatabaseService(DatabaseService::inMemory, databaseLogger()).getDatabaseSize(), 0);
}

TEST_F(DatabaseServiceTest, OpeningFailuresAreConnectionFailures) {
    try {
        DatabaseService(dir / "no-such-folder" / "quorvane.db", databaseLogger());
        FAIL() << "opened a file in a missing folder";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind(), DatabaseError::Kind::connectionFailed);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the text open.
        EXPECT_EQ(error.description().rfind("Database connection failed: ", 0), 0u) << error.description();
    }
    // A file whose "images" is not the image table fails at index creation.
    {
        SQLiteConnection other(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // A view of this name lets a create-if-missing statement pass without effect, but SQLite
        // cannot index a view.
        other.execute("CREATE VIEW images AS SELECT 1 AS id");
    }
    try {
        DatabaseService(file, databaseLogger());
        FAIL() << "opened a file with a foreign images view";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind(), DatabaseError::Kind::connectionFailed);
        EXPECT_EQ(error.description().rfind("Database connection failed: Migration failed: ", 0), 0u)
            << error.description();
    }
}

TEST_F(DatabaseServiceTest, TheDefaultFileLivesInTheDataFolder) {
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    std::string saved = previous ? previous : "";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    EXPECT_EQ(DatabaseService::defaultDatabasePath(), dir / "data" / "Quorvane" / "quorvane.db");
    // Nothing in this test makes the data folder: the default path comes with its folder, whereas
    // an explicit path into a missing folder fails to open.
    DatabaseService(databaseLogger()).saveImage(record("A", "x", at(0)));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "Quorvane" / "quorvane.db"));
    // A variable that was unset is removed again instead of being left empty, since later tests
    // share this process's environment.
    if (previous)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

// The gallery's rows: two share the newest time, so the date orders must
// break the tie the same way on every page.
class GalleryTest : public DatabaseServiceTest {
protected:
    void SetUp() override {
        for (auto [id, prompt, minute] : std::vector<std::tuple<std::string, std::string, int>>{
                 {"1", "A Cat on a mat", 0},
                 {"2", "concatenate", 1},
                 {"3", "Zebra", 2},
                 {"4", "apple 100% red", 3},
                 {"5", "dog", 4},
                 {"6", "cot", 4},
             })
            database.saveImage(record(id, prompt, at(minute)));
    }
    // Open for the whole test, so a connection a test makes itself is a second one on the same
    // file.
    DatabaseService database{file, databaseLogger()};
};

TEST_F(GalleryTest, SearchKeepsLikeWildcardsAndBindsTheText) {
    struct Case {
        std::optional<std::string> query;
        std::set<std::string> ids;
    };
    // Text matches anywhere in the prompt, without regard to case: "c_t" finds the "Cat" of 1, the
    // "cat" inside "concatenate" and "cot". "0%" needs a zero, which only "apple 100% red" has. No
    // query and an empty one both list everything, and the texts with quotes are searched for
    // literally and found nowhere.
    const std::vector<Case> cases{
        {std::nullopt, {"1", "2", "3", "4", "5", "6"}},
        {"", {"1", "2", "3", "4", "5", "6"}},
        {"cat", {"1", "2"}},
        {"CAT", {"1", "2"}},
        {"%", {"1", "2", "3", "4", "5", "6"}},  // a percent sign matches any run
        {"0%", {"4"}},
        {"c_t", {"1", "2", "6"}},  // an underscore any one character
        {"zebra", {"3"}},
        {"horse", {}},
        {"'; DROP TABLE images; --", {}},
        {"\" OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.value_or("<none>"));
        auto items = database.getGalleryItems(100, 0, SortOrder::dateDescending, c.query);
        auto ids = idsOf(items);
        // Compared as sets, because only the choice of rows matters here; the order has its own
        // test.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.ids);
        // The count has to apply the same filter as the listing, or page totals would disagree
        // with the rows.
        EXPECT_EQ(database.getGalleryCount(c.query), static_cast<std::int64_t>(c.ids.size()));
    }
    // All six rows are still there after the queries containing SQL.
    EXPECT_EQ(database.getImageCount(), 6);
    // Search results come newest first: minutes 4, 1 and 0.
    EXPECT_EQ(idsOf(database.searchImages("c_t", std::nullopt)), (std::vector<std::string>{"6", "2", "1"}));
    EXPECT_EQ(idsOf(database.searchImages("'; DROP TABLE images; --", 5)), std::vector<std::string>{});
    EXPECT_EQ(database.getImageCount(), 6);
}

TEST_F(GalleryTest, SortOrdersAndPagesAreStable) {
    struct Case {
        SortOrder order;
        std::vector<std::string> ids;
    };
    // Rows 5 and 6 share minute 4, and the id breaks the tie in the direction of the sort: 6
    // before 5 when descending, 5 before 6 when ascending. In prompt order "concatenate" precedes
    // "cot", as n sorts before t.
    const std::vector<Case> cases{
        {SortOrder::dateDescending, {"6", "5", "4", "3", "2", "1"}},
        {SortOrder::dateAscending, {"1", "2", "3", "4", "5", "6"}},
        // Bytes compare: capitals first, so "Zebra" comes before "apple".
        {SortOrder::promptAlphabetical, {"1", "3", "4", "2", "6", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order.rawValue());
        EXPECT_EQ(idsOf(database.getGalleryItems(100, 0, c.order, std::nullopt)), c.ids);
        std::vector<std::string> paged;
        // Three pages of two cover the six rows; the fourth starts at offset 6 and must add
        // nothing. A tie broken differently between pages would repeat one row and lose another.
        for (std::int64_t page = 0; page < 4; ++page) {
            auto ids = idsOf(database.getGalleryItems(2, page * 2, c.order, std::nullopt));
            paged.insert(paged.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(paged, c.ids);
    }
    // The filter applies before the offset: "c" matches 1, 2 and 6, and skipping one match leaves
    // 2 and 6.
    EXPECT_EQ(idsOf(database.getGalleryItems(2, 1, SortOrder::dateAscending, "c")),
              (std::vector<std::string>{"2", "6"}));
}

TEST_F(GalleryTest, ListingsOfWholeImages) {
    // The arguments are limit, offset and newest first. With no limit the offset of 5 is ignored
    // and all six rows come back.
    EXPECT_EQ(idsOf(database.getAllImages(std::nullopt, 5, true)),
              (std::vector<std::string>{"6", "5", "4", "3", "2", "1"}));  // an offset needs a limit
    EXPECT_EQ(idsOf(database.getAllImages(2, 1, false)), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(idsOf(database.getAllImages(3, std::nullopt, true)), (std::vector<std::string>{"6", "5", "4"}));

    auto other = record("7", "base model", at(9));
    other.modelVariant = ModelVariant::baseFull;
    database.saveImage(other);
    EXPECT_EQ(idsOf(database.getImagesByModel(ModelVariant::baseFull, std::nullopt)), std::vector<std::string>{"7"});
    // Row 7 is the newest of all but has another model, so the limit of 2 must count matching rows
    // only.
    EXPECT_EQ(idsOf(database.getImagesByModel(ModelVariant::full, 2)), (std::vector<std::string>{"6", "5"}));
    EXPECT_EQ(database.getImagesByModel(ModelVariant::quantized8bit, std::nullopt).size(), 0u);
}

TEST_F(GalleryTest, DeletingAndClearing) {
    // Starts after SetUp, so the six saves made there are not among the captured messages.
    kit::log::LogCapture capture;
    try {
        database.deleteImage("abc");
        FAIL() << "deleted a missing row";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind(), DatabaseError::Kind::notFound);
        EXPECT_EQ(error.description(), "Not found: Image with ID abc not found");
    }
    database.deleteImage("1");
    // Unlike deleteImage, the bulk call accepts unknown ids without an error. Its message counts
    // the ids asked for: 2 here although no row goes, and 3 on the next line although only two do.
    database.deleteImages({"x", "y"});
    database.deleteImages({"2", "3", "nope"});
    EXPECT_EQ(idsOf(database.getAllImages(std::nullopt, std::nullopt, false)),
              (std::vector<std::string>{"4", "5", "6"}));
    // Pictures of a few megabytes: clearing gives their space on disk back.
    for (int i = 0; i < 4; ++i) {
        auto large = record("large-" + std::to_string(i), "large", at(20 + i));
        // One mebibyte per picture, four in all, which makes the file outgrow 4 MiB.
        large.imageData.assign(std::size_t(1) << 20, std::uint8_t(i));
        database.saveImage(large);
    }
    // An assertion that stops the test, since the shrinking below proves nothing unless the file
    // was large first.
    ASSERT_GT(std::filesystem::file_size(file), std::uintmax_t(4) << 20);
    database.clearAllImages();
    EXPECT_EQ(database.getImageCount(), 0);
    // Deleting rows alone leaves an SQLite file at its size, with the freed pages kept for reuse;
    // falling below 1 MiB shows that they were handed back.
    EXPECT_LT(std::filesystem::file_size(file), std::uintmax_t(1) << 20);
    // The failed deletion of "abc" leaves no message.
    EXPECT_EQ(capture.messages("quorvane.database"),
              (std::vector<std::string>{"Deleted image: 1", "Deleted 2 images", "Deleted 3 images",
                                        "Saved image: large-0", "Saved image: large-1", "Saved image: large-2",
                                        "Saved image: large-3", "Cleared all images from database"}));
}

TEST_F(GalleryTest, AnInvalidStoredRowFailsTheListing) {
    struct Case {
        const char* update;
        std::string description;
    };
    // SQLite's column types only steer conversion, so 'wide' stays in the width column as text and
    // the error must come from reading the row.
    const std::vector<Case> cases{
        {"UPDATE images SET model_variant = 'acme/unknown' WHERE id = '3'",
         "Query failed: Invalid model variant: acme/unknown"},
        {"UPDATE images SET created_at = 'yesterday' WHERE id = '3'", "Query failed: Invalid creation date: yesterday"},
        {"UPDATE images SET width = 'wide' WHERE id = '3'", "Query failed: Invalid value in column width"},
        {"UPDATE images SET prompt = NULL WHERE id = '3'", "Query failed: Invalid value in column prompt"},
    };
    // A good copy taken before any damage; saving it at the start of each round repairs what the
    // previous case broke.
    const auto valid = database.getImage("3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        database.saveImage(*valid);
        {
            // Written behind the service's back: its own statements never store such rows.
            SQLiteConnection other(file.string(), SQLITE_OPEN_READWRITE);
            // CREATE TABLE AS copies columns and rows but no constraints, so prompt can then be
            // set to NULL. The primary key is lost as well, and a later save could no longer
            // replace row 3 by its id: this case must stay last.
            if (std::string_view(c.update).find("NULL") != std::string_view::npos) {
                other.execute("CREATE TABLE loose AS SELECT * FROM images");
                other.execute("DROP TABLE images");
                other.execute("ALTER TABLE loose RENAME TO images");
            }
            other.execute(c.update);
        }
        // A page that stops before the broken row reads fine.
        EXPECT_EQ(database.getGalleryItems(1, 0, SortOrder::dateAscending, std::nullopt).size(), 1u);
        try {
            // One broken row fails the whole page; it is neither skipped nor filled with a
            // default.
            database.getGalleryItems(100, 0, SortOrder::dateDescending, std::nullopt);
            FAIL() << "listed a broken row";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.kind(), DatabaseError::Kind::queryFailed);
            EXPECT_EQ(error.description(), c.description);
        }
        // Reading the row alone throws too, and so differs from a missing id, which gives nullopt.
        EXPECT_THROW(database.getImage("3"), DatabaseError);
    }
}

TEST_F(GalleryTest, ATableMissingAColumnFailsItsQueriesInsteadOfReadingTheNameAsText) {
    {
        // A foreign or hand-edited file: its table lacks a column the queries name in quotes.
        SQLiteConnection other(file.string(), SQLITE_OPEN_READWRITE);
        // SQLite by default reads a double-quoted name that matches no column as a text literal.
        // Each row would then seem to have the path "file_path" instead of the query failing.
        other.execute("ALTER TABLE images DROP COLUMN file_path");
    }
    // The listing and the single read are separate queries, and each must refuse the table.
    for (const auto& query : std::vector<std::function<void()>>{
             [&] { database.getGalleryItems(100, 0, SortOrder::dateDescending, std::nullopt); },
             [&] { database.getImage("3"); }}) {
        try {
            query();
            FAIL() << "read a row without its column";
        } catch (const SQLiteError& error) {  // queries pass SQLite's own errors through
            EXPECT_EQ(error.description(), "no such column: file_path");
        }
    }
}

TEST_F(DatabaseServiceTest, ConcurrentSavesOnTwoConnectionsLoseNoRow) {
    // Two services on one file, as the application's client and the thumbnail
    // cache hold them; four writers and a thumbnail reader run at once.
    DatabaseService first(file, databaseLogger());
    DatabaseService second(file, databaseLogger());
    std::atomic<bool> writing{true};
    // Failures are counted and checked on the main thread after the joins. An exception leaving a
    // thread's function would end the whole program.
    std::atomic<int> reads{0}, failures{0};
    std::jthread reader([&] {
        while (writing) {
            try {
                // Row t0-0 may not be saved yet; the nullopt then returned still counts as a read,
                // and only an exception is a failure.
                second.getThumbnail("t0-0");
                ++reads;
            } catch (const Error&) {
                ++failures;
            }
        }
    });
    {
        // Leaving this scope destroys the vector, and each jthread joins on destruction, so
        // `writing` turns false only after the last save.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&, t] {
                // Even writers share the first service and odd ones the second, so two threads use
                // each connection while the two connections compete for the file.
                auto& database = t % 2 == 0 ? first : second;
                for (int i = 0; i < 50; ++i) {
                    try {
                        database.saveImage(record(fmt::format("t{}-{}", t, i), "p", at(i)));
                    } catch (const Error&) {
                        ++failures;
                    }
                }
            });
    }
    writing = false;
    // Joined by hand so that both counters are final before they are checked.
    reader.join();
    EXPECT_EQ(failures, 0);
    // Four writers with 50 distinct ids each.
    EXPECT_EQ(first.getImageCount(), 200);
    EXPECT_GT(reads.load(), 0);
}

TEST(GenerateThumbnailTest, LongerSideBecomesMaxSize) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    // The shorter side follows in proportion: 640 x 256 / 1152 is 142.2, which gives 142, and 299
    // x 256 / 300 is 255.1, which gives 255. A picture smaller than the limit is enlarged, 100 x
    // 50 to 256 x 128.
    for (auto c : std::vector<Case>{{1152, 640, 256, 142},
                                    {640, 1152, 142, 256},
                                    {1024, 1024, 256, 256},
                                    {300, 299, 256, 255},
                                    {100, 50, 256, 128}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto thumbnail = DatabaseService::generateThumbnail(pngOfSize(c.width, c.height), 256);
        ASSERT_TRUE(thumbnail);
        QImage decoded;
        // Decoded again as PNG, so the format is checked along with the size.
        ASSERT_TRUE(decoded.loadFromData(thumbnail->data(), static_cast<int>(thumbnail->size()), "PNG"));
        EXPECT_EQ(decoded.width(), c.expectedWidth);
        EXPECT_EQ(decoded.height(), c.expectedHeight);
    }
    EXPECT_EQ(DatabaseService::generateThumbnail({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'}, 256),
              std::nullopt);
    EXPECT_EQ(DatabaseService::generateThumbnail({}, 256), std::nullopt);
    // The short side would be 1 x 256 / 2000, about 0.13, which leaves no pixel, so there is no
    // thumbnail.
    EXPECT_EQ(DatabaseService::generateThumbnail(pngOfSize(2000, 1), 256), std::nullopt);  // 256x0
}

TEST(GallerySortOrderTest, RawValues) {
    std::vector<std::string> raw;
    // Each order must survive the way to its text and back.
    for (auto order : SortOrder::allCases) {
        raw.push_back(order.rawValue());
        EXPECT_EQ(SortOrder::fromRawValue(order.rawValue()), order);
    }
    // Fixes the sequence of allCases as well as the texts.
    EXPECT_EQ(raw, (std::vector<std::string>{"Newest First", "Oldest First", "Prompt A-Z"}));
    // The lookup is exact, so a difference in case finds nothing.
    EXPECT_EQ(SortOrder::fromRawValue("newest first"), std::nullopt);
}
