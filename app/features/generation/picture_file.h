#pragma once
// Reading a picture the user chose, to show it while it is being prepared.

#include <filesystem>
#include <optional>

#include <QImage>

namespace quorvane {

/// The first image of the file with its pixels as stored (orientation metadata is
/// not applied, as preprocessing reads it, so the picture shown matches the one
/// processed); nothing when the file does not read as an image.
std::optional<QImage> readPictureFile(const std::filesystem::path& url);

}  // namespace quorvane
