#pragma once
// The stored thumbnail of one gallery image, given its id: the loading look until
// the thumbnail cache answers, then the image, or the failed look when there is
// none. Reports nothing.

#include <memory>
#include <string>

#include <QWidget>

#include "app/ui/components/gallery_view/thumbnail_look.h"

namespace quorvane {

class ThumbnailCache;

class AsyncThumbnailImage : public QWidget {
    Q_OBJECT

public:
    AsyncThumbnailImage(std::shared_ptr<ThumbnailCache> cache, ContentMode contentMode, QWidget* parent = nullptr);

    /// Shows another image: back to the loading look at once, and only that id's
    /// answer is shown, so an earlier id's late thumbnail never appears here.
    void setImageId(const std::string& imageId);
    const std::string& imageId() const { return imageId_; }
    const ThumbnailLook& look() const { return look_; }

signals:
    /// The look changed (the thumbnail arrived or failed).
    void lookChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<ThumbnailCache> cache_;
    ContentMode contentMode_;
    std::string imageId_;
    ThumbnailLook look_;
};

}  // namespace quorvane
