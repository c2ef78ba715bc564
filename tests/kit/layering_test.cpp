// The layers include only downwards: kit knows nothing of the engine, core or
// the app; the engine nothing of core or the app; core nothing of the app; and
// within core, utils < models < services. Every #include of the source tree is checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rule {
    std::string folder;                  // files below this folder (relative to the source root) …
    std::vector<std::string> forbidden;  // … include nothing below these
};

const Rule rules[] = {
    {"kit/", {"engine/", "core/", "app/"}},
    {"engine/", {"core/", "app/"}},
    {"core/", {"app/"}},
    {"core/utils/", {"core/models/", "core/services/"}},
    {"core/models/", {"core/services/"}},
};

fs::path sourceRoot() { return fs::path(QUORVANE_TEST_DATA).parent_path().parent_path(); }

/// "file: #include line" for every include that breaks a rule.
std::vector<std::string> violations(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    std::vector<std::string> found;
    for (const auto& top : {"kit", "engine", "core"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            const auto file = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch match;
                if (!std::regex_search(line, match, include)) continue;
                const std::string target = match[1];
                for (const auto& rule : rules) {
                    if (!file.starts_with(rule.folder)) continue;
                    for (const auto& forbidden : rule.forbidden)
                        if (target.starts_with(forbidden))
                            found.push_back(file + ":" + std::to_string(number) + ": " + line);
                }
            }
        }
    }
    return found;
}

}  // namespace

TEST(Layering, NoLayerIncludesALayerAboveIt) {
    const auto root = sourceRoot();
    ASSERT_TRUE(fs::is_directory(root / "kit") && fs::is_directory(root / "engine") && fs::is_directory(root / "core"))
        << root;
    std::string report;
    for (const auto& v : violations(root)) report += "\n  " + v;
    EXPECT_TRUE(report.empty()) << "includes running up the layers:" << report;
}
