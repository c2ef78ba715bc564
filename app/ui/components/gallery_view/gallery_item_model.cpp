/*
 * Turns each new state of the gallery into the smallest change the views can follow, and keeps a
 * bounded store of thumbnails beside the rows. Painting a row calls thumbnail(), which returns
 * what is held or records an empty entry and starts a fetch; the answer comes back through
 * thumbnailArrived, which has the row repainted. The thumbnail map and the recency list hold the
 * same ids, and each map entry keeps an iterator to its place in the list, so the two must change
 * together.
 */
#include "app/ui/components/gallery_view/gallery_item_model.h"

#include <algorithm>

namespace quorvane {

GalleryItemModel::GalleryItemModel(std::shared_ptr<ThumbnailCache> cache, QObject* parent)
    : QAbstractListModel(parent),
      cache_(std::move(cache)) {}

void GalleryItemModel::setItems(const std::vector<GalleryItem>& items) {
    if (items == items_) return;
    const auto oldCount = items_.size();
    // An empty model also counts as a prefix, so the first page arrives as inserted rows and not
    // as a reset.
    const bool appended = items.size() > oldCount && std::equal(items_.begin(), items_.end(), items.begin());
    if (appended) {
        // Qt expects the first and last new row, both inclusive: growing from 50 to 80 items
        // announces rows 50 to 79.
        beginInsertRows({}, static_cast<int>(oldCount), static_cast<int>(items.size()) - 1);
        items_ = items;
        endInsertRows();
        return;
    }
    if (items.size() + 1 == oldCount) {
        // One row gone: find it, and check that the rest is unchanged.
        const auto differ = std::mismatch(items.begin(), items.end(), items_.begin());
        // For A B C becoming A C, the lists first differ at row 1, and C must then equal the old
        // list from row 2 on. If the last row went, no difference is found before the new list
        // ends, row is the old last index and the remaining comparison is empty, hence true.
        const auto row = static_cast<std::size_t>(differ.second - items_.begin());
        if (std::equal(differ.first, items.end(), items_.begin() + static_cast<std::ptrdiff_t>(row) + 1)) {
            beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
            // Must come before items_ is replaced, since afterwards this row holds another image
            // or none.
            forgetThumbnail(items_[row].id);
            items_ = items;
            endRemoveRows();
            return;
        }
    }
    beginResetModel();
    items_ = items;
    std::unordered_set<std::string> kept;
    for (const GalleryItem& item : items_) kept.insert(item.id);
    for (auto id = recency_.begin(); id != recency_.end();) {
        // The iterator moves on before forgetThumbnail can erase its node. Thumbnails of images
        // still in the list are kept, so a refresh need not fetch them again.
        const std::string held = *id++;
        if (!kept.contains(held)) forgetThumbnail(held);
    }
    endResetModel();
}

void GalleryItemModel::setSelectedId(std::optional<std::string> id) {
    if (id == selectedId_) return;
    const auto previous = std::exchange(selectedId_, std::move(id));
    // Both the old and the new row need repainting. An id that is not loaded notifies nothing but
    // is still stored, so its row shows as selected once it arrives.
    for (const auto& changed : {previous, selectedId_}) {
        if (!changed) continue;
        if (auto row = rowOf(*changed)) emit dataChanged(index(*row), index(*row));
    }
}

ThumbnailLook GalleryItemModel::thumbnail(int row) const {
    const std::string& id = item(row).id;
    if (auto found = thumbnails_.find(id); found != thumbnails_.end()) {
        // splice moves the node without invalidating the iterator stored in the map.
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return found->second.look;
    }
    recency_.push_front(id);
    // Entered before the fetch starts, so further paints of the row find the empty look and do not
    // ask again, and thumbnailArrived has an entry to fill.
    thumbnails_.emplace(id, HeldThumbnail{ThumbnailLook{}, recency_.begin()});
    auto* self = const_cast<GalleryItemModel*>(this);
    // The 401st entry pushes out the one painted longest ago; the new id is at the front and so is
    // not the one dropped. The id is copied because forgetThumbnail erases the list node that owns
    // it.
    if (thumbnails_.size() > heldThumbnailLimit) self->forgetThumbnail(std::string(recency_.back()));
    fetchThumbnail(cache_, id, self,
                   [self](const std::string& imageId, ThumbnailLook look) { self->thumbnailArrived(imageId, look); });
    return {};
}

void GalleryItemModel::thumbnailArrived(const std::string& imageId, ThumbnailLook look) {
    auto found = thumbnails_.find(imageId);
    if (found == thumbnails_.end()) return;  // the row went away meanwhile, or out of sight long ago
    found->second.look = std::move(look);
    if (auto row = rowOf(imageId)) emit dataChanged(index(*row), index(*row));
}

void GalleryItemModel::forgetThumbnail(const std::string& imageId) {
    auto found = thumbnails_.find(imageId);
    if (found == thumbnails_.end()) return;
    // The list node goes first, while the map entry holding its iterator still exists.
    recency_.erase(found->second.recency);
    thumbnails_.erase(found);
}

std::optional<int> GalleryItemModel::rowOf(const std::string& imageId) const {
    const auto found =
        std::find_if(items_.begin(), items_.end(), [&](const GalleryItem& item) { return item.id == imageId; });
    if (found == items_.end()) return std::nullopt;
    return static_cast<int>(found - items_.begin());
}

int GalleryItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant GalleryItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return QString::fromStdString(item(index.row()).prompt);
    return {};
}

// The model does not know where the gallery ends, so this stays true while it has rows, and
// lastRowShown can repeat for the same id.
bool GalleryItemModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && !items_.empty(); }

void GalleryItemModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || items_.empty()) return;
    emit lastRowShown(QString::fromStdString(items_.back().id));
}

}  // namespace quorvane
