#pragma once
// The loaded gallery rows as one list model, shared by the grid and the list. It
// holds what the state says (rows, selection) and the thumbnails of the rows it
// has been asked to paint; it decides nothing.
//
// Thumbnails are held by image id: a row asks for the thumbnail of its own id when
// it is painted, and only that id's answer is ever shown for it, so a row reused
// for another image never shows the earlier image's late thumbnail. Only the most
// recently painted ones are held (`heldThumbnailLimit`, several screens' worth), so
// scrolling through thousands of images holds no more memory than a few screens;
// a row scrolled back to asks again, answered from the thumbnail cache.

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QAbstractListModel>

#include "app/ui/components/gallery_view/thumbnail_look.h"
#include "core/models/gallery_item.h"

namespace quorvane {

class ThumbnailCache;

class GalleryItemModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit GalleryItemModel(std::shared_ptr<ThumbnailCache> cache, QObject* parent = nullptr);

    /// Shows `items`: appended pages become inserted rows and a removed item a removed
    /// row, so the views keep their scroll position; anything else starts over.
    void setItems(const std::vector<GalleryItem>& items);
    void setSelectedId(std::optional<std::string> id);

    const GalleryItem& item(int row) const { return items_.at(static_cast<std::size_t>(row)); }
    /// The row of the image with this id, if it is loaded.
    std::optional<int> rowOf(const std::string& imageId) const;
    bool isSelected(int row) const { return selectedId_ && item(row).id == *selectedId_; }
    /// The row's thumbnail as far as it has arrived; starts fetching it the first time.
    ThumbnailLook thumbnail(int row) const;
    /// How many decoded thumbnails are held at most, and now.
    static constexpr std::size_t heldThumbnailLimit = 400;
    std::size_t heldThumbnailCount() const { return thumbnails_.size(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    /// Rows are paged in by the feature: whenever the last row comes into view the
    /// views ask for more, and `lastRowShown` passes the request on.
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    /// The last loaded row came into view.
    void lastRowShown(const QString& itemId);

private:
    void thumbnailArrived(const std::string& imageId, ThumbnailLook look);
    /// Drops the held thumbnail of an image, if any.
    void forgetThumbnail(const std::string& imageId);

    struct HeldThumbnail {
        ThumbnailLook look;
        std::list<std::string>::iterator recency;
    };

    std::shared_ptr<ThumbnailCache> cache_;
    std::vector<GalleryItem> items_;
    std::optional<std::string> selectedId_;
    mutable std::unordered_map<std::string, HeldThumbnail> thumbnails_;
    /// The held thumbnails' ids, the most recently painted first.
    mutable std::list<std::string> recency_;
};

}  // namespace quorvane
