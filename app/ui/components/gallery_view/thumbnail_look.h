#pragma once
// What a gallery thumbnail shows, and how it is fetched and drawn. Thumbnails come
// from the thumbnail cache on a worker thread (the cache may read the database);
// the decoded image comes back to the main thread tagged with the id it was asked
// for, so whoever shows it can check it still shows that id.

#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QRectF>

class QObject;
class QPainter;

namespace quorvane {

class ThumbnailCache;

struct ThumbnailLook {
    enum class Phase { loading, failed, loaded };

    Phase phase = Phase::loading;
    QImage image;  // the decoded thumbnail when loaded

    static ThumbnailLook loaded(QImage image) { return {Phase::loaded, std::move(image)}; }
    static ThumbnailLook failed() { return {Phase::failed, {}}; }
};

/// How an image fills the space it is given.
enum class ContentMode { fit, fill };

/// Fetches `imageId`'s thumbnail bytes from `cache` off the main thread, decodes
/// them there, and calls `done` on the main thread with the look (loaded, or
/// failed when there are no bytes or they are no image). Dropped when `context`
/// is destroyed first.
void fetchThumbnail(std::shared_ptr<ThumbnailCache> cache, const std::string& imageId, QObject* context,
                    std::function<void(const std::string& imageId, ThumbnailLook look)> done);

/// Draws `image` scaled into `rect` keeping its aspect ratio: wholly inside it (fit)
/// or covering it, cut at the edges (fill).
void drawImage(QPainter& painter, const QRectF& rect, const QImage& image, ContentMode mode);

/// Draws a thumbnail's look into `rect`: the image; or the failed look (gray at 20 %
/// with the "photo" symbol); or the loading look (gray at 10 %, the symbol fainter).
void paintThumbnail(QPainter& painter, const QRectF& rect, const ThumbnailLook& look, ContentMode mode);

/// A light placeholder (gray at `opacity`) with the "photo" symbol centred on it
/// at `symbolSize`, in the secondary colour at `symbolOpacity`.
void paintPhotoPlaceholder(QPainter& painter, const QRectF& rect, qreal opacity, int symbolSize, qreal symbolOpacity);

}  // namespace quorvane
