#pragma once
// Where the application keeps its data: the database, the style catalogue and
// the imported style files.

#include <filesystem>

namespace quorvane {

/// The application data folder: "Quorvane" inside the user's data folder
/// ($XDG_DATA_HOME, else ~/.local/share). Not created here.
std::filesystem::path applicationDataDirectory();

/// The local style folder: "loras" inside the application data folder.
std::filesystem::path defaultLorasDirectory();

}  // namespace quorvane
