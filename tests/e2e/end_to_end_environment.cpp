/*
 * Prepares an isolated run of the application and supplies the gtest entry point. The program's
 * main settles the root folder first, because the cache, data and settings locations handed to the
 * application through environment variables all derive from it. Only then does it create the
 * QApplication, seed the model and settings, and run the tests. A test can start the same
 * executable again; an environment variable carries the root across, so both processes work on the
 * same files.
 */
#include "tests/e2e/end_to_end_environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/dependencies/user_defaults_client.h"
#include "app/ui/look/theme.h"
#include "core/models/control_image_config.h"
#include "core/models/model_variant.h"
#include "kit/hub/paths.h"
#include "tests/support/tiny_control_snapshot.h"
#include "tests/support/tiny_model.h"

namespace quorvane::e2e {

namespace fs = std::filesystem;

namespace {

// Does two jobs: its presence marks a process as the relaunch, and its value is the root folder to
// reuse.
constexpr const char* kRelaunchVariable = "QUORVANE_E2E_ROOT";
// Must match the suite and test name exactly, since it is used as a gtest filter in both
// processes.
constexpr const char* kRelaunchTest = "EndToEnd.SecondLaunchKeepsEverything";

fs::path rootFolder;

std::string turboRepo() { return ModelVariant(ModelVariant::quantized8bit).rawValue(); }
fs::path modelFolder() { return hubCache() / kit::hub::cacheFolderName(turboRepo()); }
// Outside the hub cache but under the same root, so taking the model away is a plain rename.
fs::path removedModelFolder() { return root() / "removed-model"; }

fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string needs a writable buffer and
    // afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    return pattern;
}

/// The tiny model as the 8-bit Turbo snapshot and its control network as the
/// built-in 8-bit control network's snapshot.
void writeModels() {
    const fs::path snapshot = testing::hubCacheSnapshotFolder(hubCache(), turboRepo());
    const fs::path extras = root() / "extras";
    const auto files = testing::writeTinyControlModel(snapshot, extras);
    const fs::path control =
        testing::hubCacheSnapshotFolder(hubCache(), ControlImageConfig::quantized8bitControlnetWeights);
    fs::create_directories(control);
    fs::copy_file(files.controlnet, control / ControlImageConfig::quantized8bitControlnetWeightsFile);
    fs::remove_all(extras);
}

}  // namespace

const fs::path& root() { return rootFolder; }
fs::path hubCache() { return root() / "hub"; }
fs::path dataHome() { return root() / "data"; }
fs::path configHome() { return root() / "config"; }
fs::path settingsFile() { return UserDefaultsClient::standardSettingsFile(); }

bool isRelaunch() { return std::getenv(kRelaunchVariable) != nullptr; }

int runRelaunch() {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromUtf8(kRelaunchVariable), QString::fromStdString(root().string()));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QCoreApplication::applicationFilePath(), {});
    // Allows 30 seconds to start and ten minutes to finish; -1 stands for a failed start, a
    // timeout or a crash.
    if (!process.waitForStarted(30000) || !process.waitForFinished(600000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void removeModel() { fs::rename(modelFolder(), removedModelFolder()); }
void restoreModel() { fs::rename(removedModelFolder(), modelFolder()); }

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvane::e2e

int main(int argc, char** argv) {
    using namespace quorvane;
    namespace fs = std::filesystem;
    const bool relaunch = e2e::isRelaunch();
    e2e::rootFolder = relaunch ? fs::path(std::getenv("QUORVANE_E2E_ROOT")) : e2e::makeRoot();

    // Before anything reads them: the standard places all point into the run's folder,
    // and the hub is unreachable.
    ::setenv("HF_HUB_CACHE", e2e::hubCache().c_str(), 1);
    ::unsetenv("HF_HOME");
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    ::setenv("XDG_DATA_HOME", e2e::dataHome().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", e2e::configHome().c_str(), 1);
    ::setenv("TMPDIR", e2e::root().c_str(), 1);

    // As the application's own entry does.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setDesktopFileName(QStringLiteral("quorvane"));
    look::applyTheme(application);

    // The relaunch must find what the first process left; seeding again would also throw, as
    // copy_file refuses an existing target.
    if (!relaunch) {
        e2e::writeModels();
        // Leaving this block destroys the QSettings object, which writes the value to disk before
        // any test launches the application.
        QSettings settings(QString::fromStdString(e2e::settingsFile().string()), QSettings::IniFormat);
        settings.setValue(QStringLiteral("offlineModeEnabled"), true);
    }

    ::testing::InitGoogleTest(&argc, argv);
    // The relaunch runs its one test; the first process runs the others.
    auto& filter = ::testing::GTEST_FLAG(filter);
    if (relaunch) {
        filter = e2e::kRelaunchTest;
    } else if (filter == "*") {
        // A leading minus excludes the test. A filter given on the command line is kept as it is.
        filter = std::string("-") + e2e::kRelaunchTest;
    }
    const int result = RUN_ALL_TESTS();
    // The relaunch leaves the folder alone because its parent is still using it.
    if (!relaunch && !std::getenv("QUORVANE_E2E_KEEP")) fs::remove_all(e2e::root());
    return result;
}
