/*
 * Fetches and decodes thumbnails on the global thread pool, hands the result to the main thread,
 * and paints whichever look a thumbnail has. A look starts as loading and is replaced by the
 * loaded or failed one that fetchThumbnail delivers. paintThumbnail chooses by phase between the
 * image and the photo placeholder.
 */
#include "app/ui/components/gallery_view/thumbnail_look.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>

#include "app/ui/look/icons.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"
#include "core/services/thumbnail_cache.h"

namespace quorvane {

void fetchThumbnail(std::shared_ptr<ThumbnailCache> cache, const std::string& imageId, QObject* context,
                    std::function<void(const std::string& imageId, ThumbnailLook look)> done) {
    // The worker only carries this pointer along; it is tested in the queued call on the main
    // thread.
    QPointer<QObject> receiver(context);
    QThreadPool::globalInstance()->start([cache = std::move(cache), imageId, receiver, done = std::move(done)] {
        // Failure is the starting value, so missing bytes and bytes that do not decode both end
        // there without a branch of their own.
        ThumbnailLook look = ThumbnailLook::failed();
        if (auto bytes = cache->thumbnailData(imageId)) {
            QImage image;
            if (image.loadFromData(bytes->data(), static_cast<int>(bytes->size()))) look = ThumbnailLook::loaded(image);
        }
        // Delivered through the application object, which lives on the main thread;
        // whether the receiver still exists is asked there, where it could go away.
        QCoreApplication* app = QCoreApplication::instance();
        // With the application object already gone there is no main loop to deliver to, so the
        // result is dropped.
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [receiver, imageId, look = std::move(look), done] {
                if (receiver) done(imageId, look);
            },
            Qt::QueuedConnection);
    });
}

void drawImage(QPainter& painter, const QRectF& rect, const QImage& image, ContentMode mode) {
    if (image.isNull() || rect.isEmpty()) return;
    // An image of 200 x 100 in a 100 x 100 rect becomes 100 x 50 with fit, and 200 x 100 with
    // fill, where the clip below cuts 50 from each side.
    const QSizeF size =
        QSizeF(image.size())
            .scaled(rect.size(), mode == ContentMode::fit ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
    QRectF target(QPointF(), size);
    target.moveCenter(rect.center());
    painter.save();
    // Intersecting keeps a clip the caller has set, such as rounded corners, in force.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

void paintPhotoPlaceholder(QPainter& painter, const QRectF& rect, qreal opacity, int symbolSize, qreal symbolOpacity) {
    painter.fillRect(rect, look::color(look::SemanticColor::gray, opacity));
    // Rendered for the device's pixel ratio to stay sharp on dense screens, then drawn below into
    // a target of symbolSize logical units.
    const QPixmap symbol = look::symbolPixmap(QStringLiteral("photo"), symbolSize,
                                              look::color(look::SemanticColor::secondary, symbolOpacity),
                                              painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    QRectF target(QPointF(), QSizeF(symbolSize, symbolSize));
    target.moveCenter(rect.center());
    painter.drawPixmap(target, symbol, QRectF(symbol.rect()));
}

void paintThumbnail(QPainter& painter, const QRectF& rect, const ThumbnailLook& look, ContentMode mode) {
    // Taken from the font's height, so the symbol scales with the text size.
    const int symbolSize = QFontMetrics(look::font(look::TextStyle::title2)).height();
    switch (look.phase) {
        case ThumbnailLook::Phase::loaded: drawImage(painter, rect, look.image, mode); break;
        case ThumbnailLook::Phase::failed: paintPhotoPlaceholder(painter, rect, 0.2, symbolSize, 1.0); break;
        case ThumbnailLook::Phase::loading: paintPhotoPlaceholder(painter, rect, 0.1, symbolSize, 0.5); break;
    }
}

}  // namespace quorvane
