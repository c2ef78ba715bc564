#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/base/regular_file.h"

// A file read whole is taken in only up to the limit: a configuration swollen to
// gigabytes (a sparse file costs nothing on disk) must fail before it is read.
TEST(KitRegularFile, AWholeReadStopsAtItsLimit) {
    const auto dir = std::filesystem::temp_directory_path() / ("kit-regular-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Removal {
        std::filesystem::path path;
        ~Removal() { std::filesystem::remove_all(path); }
    } removal{dir};
    const auto small = dir / "config.json";
    std::ofstream(small) << R"({"a": 1})";
    EXPECT_EQ(kit::readRegularFile(small), R"({"a": 1})");
    EXPECT_EQ(kit::readRegularFile(small, 8), R"({"a": 1})");  // exactly the limit

    const auto huge = dir / "tokenizer.json";
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kit::wholeReadLimit) + 1), 0);
    ::close(fd);
    for (const auto& [path, limit] : {std::pair{huge, kit::wholeReadLimit}, std::pair{small, std::uintmax_t(7)}}) {
        try {
            kit::readRegularFile(path, limit);
            ADD_FAILURE() << path << " was read";
        } catch (const kit::FileOpenError& e) {
            EXPECT_EQ(e.kind, kit::FileOpenError::Kind::tooLarge);
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}
