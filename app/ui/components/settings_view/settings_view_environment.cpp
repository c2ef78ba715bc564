/*
 * Supplies the running application's environment. The clock, folders, memory and opener are
 * lambdas that ask the system at each call, so building the environment reads none of them. The
 * two style addresses are fixed at compile time instead, from macros that the build may set before
 * the fallbacks here apply.
 */
#include "app/ui/components/settings_view/settings_view_environment.h"

#include <QDir>

#include "app/dependencies/open_externally.h"
#include "core/utils/app_directories.h"
#include "core/utils/system_info.h"

// The two style links are settings of the build (CMake cache variables).
#ifndef QUORVANE_HUB_STYLES_URL
#define QUORVANE_HUB_STYLES_URL ""
#endif
#ifndef QUORVANE_STYLE_TOOL_URL
#define QUORVANE_STYLE_TOOL_URL ""
#endif

namespace quorvane {

SettingsViewEnvironment SettingsViewEnvironment::live() {
    return {
        .now = [] { return std::chrono::system_clock::now(); },
        .homeFolder = [] { return QDir::homePath(); },
        .applicationDataFolder = [] { return applicationDataDirectory(); },
        .physicalMemory = [] { return SystemInfo::physicalMemory(); },
        .openUrl = [](const QUrl& url) { openExternally(url); },
        .hubStylesAddress = QStringLiteral(QUORVANE_HUB_STYLES_URL),
        .styleToolAddress = QStringLiteral(QUORVANE_STYLE_TOOL_URL),
    };
}

}  // namespace quorvane
