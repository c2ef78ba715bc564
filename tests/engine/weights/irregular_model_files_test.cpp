// Model files that are no regular files: a named pipe would block a plain open
// until something writes to it, a link to a device would read forever. Loading
// refuses each at once with the file's error.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/support/error.h"
#include "engine/support/z_image_files.h"
#include "engine/support/z_image_model_configs.h"
#include "engine/weights/z_image_weights_mapper.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

using namespace zimage;
using quorvane::testing::SpecialFile;
using quorvane::testing::TempDir;

namespace {

TEST(IrregularModelFiles, WeightsAndConfigurationsAreRefusedWithoutWaiting) {
    // Each kind maps to the words its message has to contain. The lookup below uses at(), so a
    // kind that specialFiles() yields but this map lacks fails the test instead of passing
    // unchecked.
    const std::map<SpecialFile::Kind, std::string> reasons = {
        {SpecialFile::Kind::pipe, "is a named pipe"},
        {SpecialFile::Kind::device, "is a device"},
        {SpecialFile::Kind::socket, "is a socket"},
    };
    const struct {
        const char* name;
        std::string file;
        // Both loaders take the snapshot folder, which lets one loop body drive the weights mapper
        // and the configuration reader alike.
        std::function<void(const std::filesystem::path&)> load;
    } loads[] = {
        {"weights", ZImageFiles::vaeWeights[0],
         [](const auto& snapshot) { ZImageWeightsMapper(snapshot, kit::log::Logger("quorvane.zimage")).loadVAE(); }},
        {"configuration", ZImageFiles::schedulerConfig,
         [](const auto& snapshot) { ZImageModelConfigs::load(snapshot); }},
    };
    for (const auto& load : loads) {
        for (const auto& special : quorvane::testing::specialFiles()) {
            SCOPED_TRACE(std::string(load.name) + " " + special.name);
            TempDir dir;
            quorvane::testing::TinyConfigs().write(dir.path());
            // The path must be free before the special file is made there. remove() accepts a path
            // that does not exist, and the parent folder is created in case the configurations did
            // not bring it.
            std::filesystem::remove(dir / load.file);
            std::filesystem::create_directories((dir / load.file).parent_path());
            quorvane::testing::makeSpecialFile(special, dir / load.file);
            try {
                load.load(dir.path());
                // Reached only if the load returned normally; an exception other than
                // FileReadError leaves the test body and fails it too.
                ADD_FAILURE() << "loaded";
            } catch (const FileReadError& error) {
                EXPECT_EQ(error.path, (dir / load.file).string());
                EXPECT_NE(std::string(error.what()).find(reasons.at(special.kind)), std::string::npos)
                    << error.what();
            }
        }
    }
}

}  // namespace
