/*
 * Runs the gallery's reducer: each action goes through `reduce`, which applies bindings and then
 * hands the action to its `Reduce` handler, and the handler changes the state and returns an
 * effect. Slow work (database reads, deletes, the search wait, the save panel) sits in effects
 * that hold copies of what they need, and all but the export report back with a further action.
 * Search, sort and initial load meet in `LoadPage{0}`, whose result arrives as `PageLoaded`;
 * scrolling continues from there through `LoadMoreIfNeeded`. The selection loads separately and is
 * matched by image id. The rest converts sort and view choices to and from their labels, wires up
 * the live services and prints the state.
 */
#include "app/features/gallery/gallery_feature.h"

#include <algorithm>
#include <thread>

#include "core/services/database_error.h"
#include "core/services/thumbnail_cache.h"

namespace quorvane {

namespace {

using Feature = GalleryFeature;
using State = Feature::State;
using Action = Feature::Action;
using Effect = kit::store::Effect<Action>;
using kit::store::Sender;

/// The query a page load passes: none for an empty field, else the text exactly as typed.
std::optional<std::string> searchQuery(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Leaves `totalCount` at its old value until the next page arrives. `hasMorePages` can therefore
// be true for the emptied list, which is why `LoadMoreIfNeeded` checks for an empty list first.
void emptyForReload(State& state) {
    state.currentPage = 0;
    state.galleryItems.clear();
}

// Leaves `isLoadingDetail` alone: a read still under way ends in `ImageDetailLoaded`, which lowers
// the flag and then drops the result because nothing is selected.
void clearSelection(State& state) {
    state.selectedItem.reset();
    state.selectedImageDetail.reset();
}

/// Handles one action: changes the state and says what runs next.
struct Reduce {
    // Both references belong to the `reduce` call, so an effect must not capture them; the
    // handlers copy clients and values into their lambdas instead.
    const Feature::Dependencies& deps;
    State& state;

    Effect operator()(const kit::store::BindingAction<State>&) const { return {}; }  // applied before

    // With 40 rows loaded and 3 of them deleted, page 2 is read from offset 37; 2 × 20 = 40 would
    // pass over three rows.
    Effect operator()(const Feature::LoadPage& action) const {
        state.isLoading = true;
        // The next page starts after the rows held: deletes since the last load have
        // moved the rows behind them up, so `page × itemsPerPage` would skip some.
        const std::int64_t offset = action.page == 0 ? 0 : static_cast<std::int64_t>(state.galleryItems.size());
        // A new load cancels the one in flight under the same id, so a reload for a new search or
        // order takes the place of an older page request.
        return Effect::run([database = deps.databaseService, limit = state.itemsPerPage, offset,
                            order = state.sortOrder.databaseOrder(), query = searchQuery(state.searchText),
                            page = action.page](const Sender<Action>& send) {
                   // `capture` turns an exception from either database call into a failed result,
                   // so `PageLoaded` is sent on failure too and can lower `isLoading`.
                   auto result = kit::Result<Feature::PageLoadResult>::capture([&] {
                       auto items = database.getGalleryItems(limit, offset, order, query);
                       // Counted with the same query as the rows, because `hasMorePages` compares
                       // the held rows with this total.
                       const std::int64_t total = database.getGalleryCount(query);
                       return Feature::PageLoadResult{std::move(items), total, page};
                   });
                   send(Feature::PageLoaded{std::move(result)});
               })
            .cancellable(Feature::CancelID::pageLoad, /*cancelInFlight=*/true);
    }

    // A failure keeps the rows and `currentPage`, so when the last row shows again the same page
    // is asked for once more.
    Effect operator()(const Feature::PageLoaded& action) const {
        state.isLoading = false;
        if (!action.result.ok()) {
            state.errorMessage = action.result.errorDescription();
            return {};
        }
        const Feature::PageLoadResult& loaded = action.result.value();
        // Page 0 replaces the rows, so loading it over a filled list repeats nothing; later pages
        // are appended.
        if (loaded.page == 0) {
            state.galleryItems = loaded.items;
        } else {
            state.galleryItems.insert(state.galleryItems.end(), loaded.items.begin(), loaded.items.end());
        }
        state.totalCount = loaded.total;
        state.currentPage = loaded.page;
        warmThumbnails(loaded.items);
        return {};
    }

    // With 45 matches and pages of 20, the last row's appearance loads page 1 at 20 rows and page
    // 2 at 40, then nothing at 45. The `isLoading` check matters because a second `LoadPage` would
    // cancel and restart the one under way.
    Effect operator()(const Feature::LoadMoreIfNeeded& action) const {
        if (state.galleryItems.empty()) return {};
        if (state.galleryItems.back().id != action.currentItemId) return {};
        if (!state.hasMorePages()) return {};
        if (state.isLoading) return {};
        return Effect::send(Feature::LoadPage{state.currentPage + 1});
    }

    // The text enters the state at once, but the reload waits. Each change cancels the wait before
    // it, so three keystrokes 100 ms apart lead to one reload, 300 ms after the last.
    Effect operator()(const Feature::SearchTextChanged& action) const {
        state.searchText = action.text;
        return Effect::run([clock = deps.clock, text = action.text](const Sender<Action>& send) {
                   clock->sleep(Feature::searchDebounceDelay, send.stopToken());
                   send(Feature::DebouncedSearch{text});
               })
            .cancellable(Feature::CancelID::searchDebounce, /*cancelInFlight=*/true);
    }

    Effect operator()(const Feature::DebouncedSearch&) const {
        // The state already holds the latest text.
        emptyForReload(state);
        return Effect::send(Feature::LoadPage{0});
    }

    // Rows in the old order cannot be continued in the new one, so the list starts over. A search
    // wait still pending is not cancelled and reloads again when it ends.
    Effect operator()(const Feature::SortOrderChanged& action) const {
        state.sortOrder = action.order;
        emptyForReload(state);
        return Effect::send(Feature::LoadPage{0});
    }

    Effect operator()(const Feature::ViewModeChanged& action) const {
        state.viewMode = action.mode;
        return {};
    }

    // The old detail is dropped before the read starts, so it never stands beside the new item. No
    // item means deselect, without a read. Earlier reads are not cancelled; `ImageDetailLoaded`
    // sorts them out by id.
    Effect operator()(const Feature::SelectItem& action) const {
        state.selectedItem = action.item;
        state.selectedImageDetail.reset();
        if (!action.item) return {};
        state.isLoadingDetail = true;
        return Effect::run([database = deps.databaseService, id = action.item->id](const Sender<Action>& send) {
            auto result = kit::Result<GeneratedImage>::capture([&] {
                std::optional<GeneratedImage> image = database.getFullImage(id);
                // A missing record takes the same failure path as a database error.
                if (!image) throw DatabaseError::notFound("Image not found");
                return std::move(*image);
            });
            // The id travels with failures as well, so an error for an item no longer selected is
            // not shown.
            send(Feature::ImageDetailLoaded{id, std::move(result)});
        });
    }

    Effect operator()(const Feature::ImageDetailLoaded& action) const {
        state.isLoadingDetail = false;
        // A late result of an earlier selection would put one image's pixels beside
        // another's prompt and size: only the selected item's own result counts.
        if (!state.selectedItem || state.selectedItem->id != action.imageId) return {};
        if (action.result.ok()) {
            state.selectedImageDetail = action.result.value();
        } else {
            state.errorMessage = "Failed to load image: " + action.result.errorDescription();
        }
        return {};
    }

    // The row stays in the list until the database has confirmed the delete; a failure then needs
    // nothing put back.
    Effect operator()(const Feature::DeleteItem& action) const {
        return Effect::run([database = deps.databaseService, thumbnails = deps.thumbnails,
                            id = action.item.id](const Sender<Action>& send) {
            auto result = kit::Result<std::string>::capture([&] {
                database.deleteImage(id);
                return id;
            });
            // The thumbnail goes only after a successful delete, as a failed one leaves the image
            // in the gallery.
            if (result.ok() && thumbnails) thumbnails->removeFromCache(id);
            send(Feature::DeleteCompleted{std::move(result)});
        });
    }

    Effect operator()(const Feature::DeleteCompleted& action) const {
        if (!action.result.ok()) {
            state.errorMessage = action.result.errorDescription();
            return {};
        }
        const std::string& id = action.result.value();
        // Matched by id, not position, since the list may have been reloaded while the delete ran.
        const auto removed = std::erase_if(state.galleryItems, [&](const GalleryItem& item) { return item.id == id; });
        // Only a held row counts: a result landing after a reload already left the
        // image out of the new count.
        if (removed > 0) state.totalCount -= 1;
        // Does not depend on `removed`: after a new search the selected image may no longer be
        // among the held rows.
        if (state.selectedItem && state.selectedItem->id == id) clearSelection(state);
        return {};
    }

    // Reads the full record itself, so an item can be exported without being selected. It sends no
    // action, and the state stays as it was.
    Effect operator()(const Feature::ExportItem& action) const {
        return Effect::run(
            [database = deps.databaseService, savePanel = deps.savePanel, id = action.item.id](const Sender<Action>&) {
                std::optional<GeneratedImage> image;
                try {
                    image = database.getFullImage(id);
                } catch (...) {
                    return;  // an export that cannot read its image ends silently
                }
                if (!image) return;
                savePanel.saveFile(image->imageData, id + ".png", {ContentType::png()});
            });
    }

    Effect operator()(const Feature::UseForRegeneration&) const { return {}; }  // the root answers it

    // Unlike a search or sort change, this also drops the selection.
    Effect operator()(const Feature::LoadInitialPage&) const {
        emptyForReload(state);
        clearSelection(state);
        return Effect::send(Feature::LoadPage{0});
    }

    Effect operator()(const Feature::ClearSelection&) const {
        clearSelection(state);
        return {};
    }

    Effect operator()(const Feature::DismissError&) const {
        state.errorMessage.reset();
        return {};
    }

    /// Asks the thumbnail cache for this page's thumbnails in the background, so the
    /// cards find them in memory. Nothing waits for it.
    void warmThumbnails(const std::vector<GalleryItem>& items) const {
        // The handle is null unless set, as in default `Dependencies`; warming is then skipped.
        if (!deps.thumbnails) return;
        std::vector<std::string> ids;
        ids.reserve(items.size());
        for (const GalleryItem& item : items) ids.push_back(item.id);
        deps.thumbnails->preload(ids);
    }
};

}  // namespace

bool GalleryFeature::PageLoaded::operator==(const PageLoaded& other) const {
    return kit::equalIgnoringErrors(result, other.result);
}

// Results for different images differ even when both failed.
bool GalleryFeature::ImageDetailLoaded::operator==(const ImageDetailLoaded& other) const {
    return imageId == other.imageId && kit::equalIgnoringErrors(result, other.result);
}

bool GalleryFeature::DeleteCompleted::operator==(const DeleteCompleted& other) const {
    return kit::equalIgnoringErrors(result, other.result);
}

const std::array<GalleryFeature::State::SortOrder, 3> GalleryFeature::State::SortOrder::allCases = {
    dateDescending, dateAscending, promptAlphabetical};

// The switch has no default, so a compiler can warn when a new case is left out; the last return
// only serves a value outside the enum.
DatabaseService::GallerySortOrder GalleryFeature::State::SortOrder::databaseOrder() const {
    switch (value_) {
        case dateDescending: return DatabaseService::GallerySortOrder::dateDescending;
        case dateAscending: return DatabaseService::GallerySortOrder::dateAscending;
        case promptAlphabetical: return DatabaseService::GallerySortOrder::promptAlphabetical;
    }
    return DatabaseService::GallerySortOrder::dateDescending;
}

// The label comes from the database order, so changing its text there changes both the picker and
// what `fromRawValue` accepts.
std::string GalleryFeature::State::SortOrder::rawValue() const { return databaseOrder().rawValue(); }

std::optional<GalleryFeature::State::SortOrder> GalleryFeature::State::SortOrder::fromRawValue(
    std::string_view rawValue) {
    for (SortOrder order : allCases)
        if (order.rawValue() == rawValue) return order;
    return std::nullopt;
}

const std::array<GalleryFeature::State::ViewMode, 2> GalleryFeature::State::ViewMode::allCases = {grid, list};

// Everything but `grid` reads "List", so a third mode needs a change here, or `fromRawValue` could
// not tell it apart.
std::string GalleryFeature::State::ViewMode::rawValue() const { return value_ == grid ? "Grid" : "List"; }

std::optional<GalleryFeature::State::ViewMode> GalleryFeature::State::ViewMode::fromRawValue(
    std::string_view rawValue) {
    for (ViewMode mode : allCases)
        if (mode.rawValue() == rawValue) return mode;
    return std::nullopt;
}

// The empty deleter is needed because the cache's `shared()` instance is not the handle's to free.
// Each call makes an independent handle.
std::shared_ptr<ThumbnailCache> sharedThumbnailCache() {
    return std::shared_ptr<ThumbnailCache>(&ThumbnailCache::shared(), [](ThumbnailCache*) {});
}

// Designated initializers must follow the declaration order of `Dependencies`.
GalleryFeature GalleryFeature::live() {
    return GalleryFeature{Dependencies{
        .databaseService = DatabaseServiceClient::live(),
        .savePanel = SavePanelClient::live(),
        .clock = std::make_shared<kit::store::ContinuousClock>(),
        .thumbnails = sharedThumbnailCache(),
    }};
}

// A new alternative in `Action` needs its own overload in `Reduce`, or the visit does not compile.
kit::store::Effect<GalleryFeature::Action> GalleryFeature::reduce(State& state, const Action& action) const {
    kit::store::applyBinding(state, action);
    return std::visit(Reduce{dependencies, state}, action);
}

// Prints ids in place of whole records, so no image bytes reach the output.
std::ostream& operator<<(std::ostream& os, const GalleryFeature::State& state) {
    os << "galleryItems:";
    for (const GalleryItem& item : state.galleryItems) os << " " << item.id;
    os << "\n";
    os << "totalCount: " << state.totalCount << "\n";
    os << "currentPage: " << state.currentPage << "\n";
    os << "selectedItem: " << (state.selectedItem ? state.selectedItem->id : "(none)") << "\n";
    os << "selectedImageDetail: " << (state.selectedImageDetail ? state.selectedImageDetail->id : "(none)") << "\n";
    os << "isLoadingDetail: " << state.isLoadingDetail << "\n";
    os << "searchText: '" << state.searchText << "'\n";
    os << "sortOrder: " << state.sortOrder.rawValue() << "\n";
    os << "viewMode: " << state.viewMode.rawValue() << "\n";
    os << "isLoading: " << state.isLoading << "\n";
    os << "errorMessage: " << state.errorMessage.value_or("(none)") << "\n";
    return os;
}

}  // namespace quorvane
