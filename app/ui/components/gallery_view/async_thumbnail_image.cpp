/*
 * Holds one look at a time: `setImageId` resets it and asks the cache, the answer replaces it, and
 * `paintEvent` draws whatever is held.
 */
#include "app/ui/components/gallery_view/async_thumbnail_image.h"

#include <QPainter>

namespace quorvane {

AsyncThumbnailImage::AsyncThumbnailImage(std::shared_ptr<ThumbnailCache> cache, ContentMode contentMode,
                                         QWidget* parent)
    : QWidget(parent),
      cache_(std::move(cache)),
      contentMode_(contentMode) {}

void AsyncThumbnailImage::setImageId(const std::string& imageId) {
    // Setting the same id again keeps the present look and sends no second request.
    if (imageId == imageId_) return;
    imageId_ = imageId;
    look_ = {};
    update();
    // An empty id asks for nothing, so the look stays at its default.
    if (imageId.empty()) return;
    fetchThumbnail(cache_, imageId, this, [this](const std::string& answeredId, ThumbnailLook look) {
        if (answeredId != imageId_) return;  // asked for an id this view no longer shows
        look_ = std::move(look);
        update();
        emit lookChanged();
    });
}

void AsyncThumbnailImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintThumbnail(painter, QRectF(rect()), look_, contentMode_);
}

}  // namespace quorvane
