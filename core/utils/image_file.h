#pragma once
// Reading a picture file the one way the application does everywhere.

#include <filesystem>

#include <QImage>

namespace quorvane {

/// The first image of the file, its pixels as stored: orientation metadata
/// (EXIF) is not applied, so what is shown matches what is prepared from it.
/// A null image when the file cannot be read as a picture.
QImage readImageFile(const std::filesystem::path& path);

}  // namespace quorvane
