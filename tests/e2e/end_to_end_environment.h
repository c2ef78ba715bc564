#pragma once
// The end-to-end run's world: fresh folders for the hub cache, the data (database,
// style catalogue, style files) and the settings, a tiny model and control
// network in the hub cache, and offline mode on, so nothing is downloaded.
//
// The first process makes the folders and runs the steps; the relaunch (a second
// process, started by the first after it quit) reuses them.

#include <filesystem>
#include <string>

namespace quorvane::e2e {

/// The folder holding every other folder of the run.
const std::filesystem::path& root();
std::filesystem::path hubCache();
std::filesystem::path dataHome();
std::filesystem::path configHome();
/// The application's settings file inside `configHome`.
std::filesystem::path settingsFile();

/// This process is the relaunch over the first run's folders.
bool isRelaunch();
/// Starts this program again as the relaunch and waits for it; its exit code.
int runRelaunch();

/// Takes the 8-bit Turbo model's folder out of the hub cache, and puts it back.
void removeModel();
void restoreModel();

std::string readFile(const std::filesystem::path& file);

}  // namespace quorvane::e2e
