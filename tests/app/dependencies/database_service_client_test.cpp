/*
 * Checks the live database client over a real database file in a temporary data folder, with the
 * environment variable that locates the folder redirected for the test. A holder shared by the
 * client's operations opens the database, and a counter in its factory shows how often that
 * happened. One test makes opening impossible and lets eight threads race for the first call; the
 * other stores, reads, searches and deletes through a working database. Both end by checking that
 * a single attempt served all the calls. The redirection has to be in place before the first call,
 * because that is when the folder matters.
 */
#include "app/dependencies/database_service_client.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/log/logger.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// Points the user's data folder (and so the application data folder) elsewhere while it lives.
class DataHomeOverride {
public:
    explicit DataHomeOverride(const std::filesystem::path& dataHome) {
        // The old value is copied into a string, because the pointer from getenv may become
        // invalid once setenv changes the variable.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    }
    ~DataHomeOverride() {
        if (saved_) {
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

private:
    // Empty means the variable was not set before, so the destructor removes it instead of setting
    // it to an empty string.
    std::optional<std::string> saved_;
};

/// A holder that opens the real database and counts how often it tried.
std::shared_ptr<SharedService<DatabaseService>> countingHolder(std::atomic<int>& attempts) {
    // The counter is captured by reference and must outlive the holder. It goes up before the
    // opening, so an attempt that throws is counted as well.
    return std::make_shared<SharedService<DatabaseService>>([&attempts] {
        ++attempts;
        return DatabaseServiceClient::openDatabase();
    });
}

TEST(DatabaseServiceClient, ConcurrentFirstCallsOverAnUnusableDataFolderOpenOnceAndAllFail) {
    testing::TempDir dir;
    // A plain file where the data folder's parent should be: nothing can be made
    // below it, whoever runs the test.
    testing::writeText(dir / "blocked", "not a folder");
    DataHomeOverride home(dir / "blocked");
    // Capturing starts before the first call, so the error logged by the failed opening is seen.
    kit::log::LogCapture capture;
    std::atomic<int> attempts = 0;
    const DatabaseServiceClient client = DatabaseServiceClient::live(countingHolder(attempts));

    constexpr int callers = 8;
    // One slot per thread: the vector never changes size and no two threads write the same
    // element, so no lock is needed.
    std::vector<std::string> descriptions(callers);
    std::atomic<int> ready = 0;
    {
        // A jthread joins when destroyed, so the end of this block waits for every caller before
        // the descriptions are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                // Each thread reports in and then spins until all eight have, which makes their
                // first calls overlap as closely as possible.
                ++ready;
                while (ready < callers) std::this_thread::yield();
                try {
                    // A call that wrongly succeeded would leave its description empty and fail the
                    // comparison below.
                    client.saveImage(GeneratedImage{.id = "A"});
                } catch (const DatabaseError& error) {
                    descriptions[i] = error.description();
                }
            });
        }
    }

    EXPECT_EQ(attempts, 1);
    for (const std::string& description : descriptions) {
        EXPECT_EQ(description, "Database connection failed: Database not initialized");
    }
    // Eight callers fail but the cause is logged once, by the single attempt.
    EXPECT_EQ(capture.messages("quorvane.database", kit::log::Level::error).size(), 1u);

    // Later calls fail the same way without trying again.
    EXPECT_THROW(client.getImageCount(), DatabaseError);
    EXPECT_THROW(client.getGalleryItems(10, 0, DatabaseService::GallerySortOrder::dateDescending, std::nullopt),
                 DatabaseError);
    EXPECT_EQ(attempts, 1);
}

TEST(DatabaseServiceClient, ForwardsToTheOneDatabaseInTheDataFolder) {
    testing::TempDir dir;
    DataHomeOverride home(dir.path());
    std::atomic<int> attempts = 0;
    const DatabaseServiceClient client = DatabaseServiceClient::live(countingHolder(attempts));

    const GeneratedImage image{
        .id = "IMAGE-1", .imageData = {1, 2, 3}, .prompt = "a red fox", .width = 64, .height = 64, .steps = 8};
    client.saveImage(image);
    EXPECT_TRUE(std::filesystem::exists(dir / "Quorvane/quorvane.db"));
    EXPECT_EQ(client.getImageCount(), 1);
    // Two empty answers would also compare equal, so the next line makes sure that an image was
    // found.
    EXPECT_EQ(client.getFullImage("IMAGE-1"), client.getImage("IMAGE-1"));
    ASSERT_TRUE(client.getFullImage("IMAGE-1").has_value());
    EXPECT_EQ(client.getFullImage("IMAGE-1")->prompt, "a red fox");
    EXPECT_EQ(client.getImage("UNKNOWN"), std::nullopt);
    EXPECT_EQ(client.searchImages("fox").size(), 1u);
    EXPECT_EQ(client.getAllImages().size(), 1u);
    // Written out rather than as EXPECT_THROW because the error's text is checked, not just its
    // type.
    try {
        client.deleteImage("UNKNOWN");
        ADD_FAILURE() << "deleting an unknown id succeeded";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.description(), "Not found: Image with ID UNKNOWN not found");
    }
    client.clearAllImages();
    EXPECT_EQ(client.getGalleryCount(std::nullopt), 0);
    EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace quorvane
