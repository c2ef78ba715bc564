// The live dependencies of the settings.

#include <system_error>

#include <QString>
#include <QUrl>

#include "app/dependencies/file_dialog.h"
#include "app/dependencies/main_thread.h"
#include "app/dependencies/open_externally.h"
#include "app/features/settings/settings_feature.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askForImportFile() {
    return runFileDialog({.name = QStringLiteral("styleCatalogue"),
                          .nameFilters = {QStringLiteral("JSON files (*.json *.JSON)")},
                          .title = QStringLiteral("Select a JSON file containing LoRA entries"),
                          .acceptLabel = QStringLiteral("Import")});
}

void openFolder(const std::string& path) {
    if (path.empty()) return;
    // Before the first download the models' folder does not exist yet: it is made
    // (downloading would make it all the same) so that Reveal shows where models go.
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!std::filesystem::is_directory(path, error)) return;
    postToMainThread([url = QUrl::fromLocalFile(QString::fromStdString(path))] { openExternally(url); });
}

}  // namespace

SettingsFeature::Dependencies SettingsFeature::Dependencies::live() {
    Dependencies live;
    live.userDefaults = UserDefaultsClient::live();
    live.databaseService = DatabaseServiceClient::live();
    live.loraCatalogService = LoRACatalogServiceClient::live();
    live.localLoRAStorage = LocalLoRAStorageServiceClient::live();
    live.zImageService = ZImageServiceClient::live();
    live.modelUpdateService = ModelUpdateServiceClient::live();
    live.sparkleClient = SparkleClient::live();
    live.revealFolder = openFolder;
    live.chooseImportFile = [] {
        return runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForImportFile);
    };
    return live;
}

}  // namespace quorvane
