/*
 * Builds the application's data paths by joining names under Qt's generic data location, without
 * checking that any folder exists.
 */
#include "core/utils/app_directories.h"

#include <QStandardPaths>

namespace quorvane {

std::filesystem::path applicationDataDirectory() {
    auto base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(base.toStdString()) / "Quorvane";
}

std::filesystem::path defaultLorasDirectory() { return applicationDataDirectory() / "loras"; }

}  // namespace quorvane
