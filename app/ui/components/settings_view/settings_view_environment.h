#pragma once
// What the settings window reads from and does to the machine itself, apart from
// the settings store: the clock for "Last checked", the folders it names or
// opens, the memory it reports, the browser and file manager it opens, and the
// two style links of the build. `live()` is the application's; tests give their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>

#include "app/features/settings/settings_feature.h"
#include "kit/store/view_store.h"

namespace quorvane {

/// The settings store as the settings views hold it.
using SettingsStore = kit::store::ViewStore<SettingsFeature::State, SettingsFeature::Action>;

struct SettingsViewEnvironment {
    /// The settings feature's clock (its `now` dependency), for relative dates.
    std::function<SettingsFeature::Date()> now;
    /// The current user's home folder, written "~" in paths.
    std::function<QString()> homeFolder;
    /// The application data folder, opened by "Show in File Manager".
    std::function<std::filesystem::path()> applicationDataFolder;
    /// The machine's physical memory in bytes.
    std::function<std::uint64_t()> physicalMemory;
    /// Opens a folder in the file manager or a web address in the browser.
    std::function<void(const QUrl&)> openUrl;
    /// The model hub's list of style adapters for the Turbo model; empty: no link.
    QString hubStylesAddress;
    /// The page where importable style files are made; empty: no link.
    QString styleToolAddress;

    static SettingsViewEnvironment live();
};

}  // namespace quorvane
