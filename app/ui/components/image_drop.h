#pragma once
// What the screens' picture drop targets take, the same way everywhere: the first
// dropped item only. A local file is handed on as it is (a remote address is not a
// file and is refused, so a download never reaches the file loaders); dropped image
// data is decoded, written as "<new UUID>.png" in the temporary folder (kept
// afterwards) and that file is handed on. Data an image reader does not recognise
// is refused like text; data that only fails in the full decode is taken and
// then dropped without a word.

#include <filesystem>
#include <functional>

class QMimeData;
class QObject;

namespace quorvane {

enum class ImageDropKind {
    none,       ///< refused: nothing to show as a drop target
    file,       ///< the first URL is a local file
    imageData,  ///< recognisable picture data (after a first URL that is not a local file, if any)
};

ImageDropKind imageDropKind(const QMimeData& mime);

/// Takes a drop; answers whether it was taken. `deliver` gets the file on the main
/// thread: at once for a file, later for image data (decoded, encoded and written on
/// a worker; nothing when the data is not a picture; the file's path even when
/// writing failed). Nothing is delivered once `context` is gone.
bool handleImageDrop(const QMimeData& mime, QObject* context, std::function<void(std::filesystem::path)> deliver);

}  // namespace quorvane
