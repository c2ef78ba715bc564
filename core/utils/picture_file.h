#pragma once
// Reading a picture file the way both the preview and the preprocessing see it.

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QImage>

namespace quorvane {

/// The first image of the file with its pixels as stored: orientation metadata
/// (EXIF) is not applied, so a picture shown while it is prepared matches the one
/// processed. Nothing when the file does not read as an image.
std::optional<QImage> readPictureFile(const std::filesystem::path& url);
/// The same for a picture's bytes (a picture dropped as data).
std::optional<QImage> readPictureData(QByteArray data);

}  // namespace quorvane
