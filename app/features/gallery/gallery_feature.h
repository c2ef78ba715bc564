#pragma once
// The gallery: stored images as a paged, searchable, sortable list of rows without
// image data; the full record (with its PNG bytes) is read only for the selected
// item and for an export. The root feature holds the state as its `gallery` part
// and runs this reducer for every gallery action before its own rules.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/gallery_item.h"
#include "core/models/generated_image.h"
#include "core/services/database_service.h"
#include "kit/base/result.h"
#include "kit/store/binding_action.h"
#include "kit/store/clock.h"
#include "kit/store/effect.h"

#include "app/dependencies/database_service_client.h"
#include "app/dependencies/save_panel_client.h"

namespace quorvane {

class ThumbnailCache;

struct GalleryFeature {
    struct State {
        /// The order of the list; the raw value is the sort picker's label.
        class SortOrder {
        public:
            enum Case { dateDescending, dateAscending, promptAlphabetical };

            constexpr SortOrder(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            static const std::array<SortOrder, 3> allCases;
            /// Exact, case-sensitive match of a raw value; nothing for any other text.
            static std::optional<SortOrder> fromRawValue(std::string_view rawValue);
            /// "Newest First", "Oldest First", "Prompt A-Z".
            std::string rawValue() const;
            /// The database's order of the same name.
            DatabaseService::GallerySortOrder databaseOrder() const;

        private:
            Case value_;
        };

        /// Grid of cards or list of rows.
        class ViewMode {
        public:
            enum Case { grid, list };

            constexpr ViewMode(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            static const std::array<ViewMode, 2> allCases;
            /// "Grid" or "List" exactly; nothing for any other text.
            static std::optional<ViewMode> fromRawValue(std::string_view rawValue);
            std::string rawValue() const;

        private:
            Case value_;
        };

        /// The rows loaded so far, pages concatenated in load order.
        std::vector<GalleryItem> galleryItems{};
        /// Stored images that match the current search, as the last page load counted
        /// them, less the held rows deleted since.
        std::int64_t totalCount = 0;
        /// Index of the last page loaded; 0 whenever the list is emptied for a reload.
        std::int64_t currentPage = 0;
        /// Page size; never written.
        std::int64_t itemsPerPage = 20;
        /// The item whose detail panel is shown.
        std::optional<GalleryItem> selectedItem{};
        /// The full record of the selection, image data included, once loaded.
        std::optional<GeneratedImage> selectedImageDetail{};
        bool isLoadingDetail = false;
        std::string searchText{};
        SortOrder sortOrder = SortOrder::dateDescending;
        ViewMode viewMode = ViewMode::grid;
        /// True while a page load is in flight.
        bool isLoading = false;
        /// The last failure's text, shown until dismissed.
        std::optional<std::string> errorMessage{};

        /// Whether rows remain beyond those held. Counting held rows (not pages) keeps
        /// paging right after deletes have shifted the rows behind them.
        bool hasMorePages() const { return static_cast<std::int64_t>(galleryItems.size()) < totalCount; }

        bool operator==(const State&) const = default;
    };

    /// One successful page load.
    struct PageLoadResult {
        std::vector<GalleryItem> items{};
        std::int64_t total = 0;
        std::int64_t page = 0;

        bool operator==(const PageLoadResult&) const = default;
    };

    enum class CancelID { searchDebounce, pageLoad };

    // Actions. Result payloads compare as outcomes: two successes by their values,
    // two failures are equal whatever their errors.

    struct LoadPage {
        std::int64_t page = 0;
        bool operator==(const LoadPage&) const = default;
    };
    struct PageLoaded {
        kit::Result<PageLoadResult> result;
        bool operator==(const PageLoaded& other) const;
    };
    /// A card or row came into view; only the last row's appearance loads more.
    struct LoadMoreIfNeeded {
        std::string currentItemId;
        bool operator==(const LoadMoreIfNeeded&) const = default;
    };
    struct SearchTextChanged {
        std::string text;
        bool operator==(const SearchTextChanged&) const = default;
    };
    /// The search field rested for 300 ms after this text.
    struct DebouncedSearch {
        std::string text;
        bool operator==(const DebouncedSearch&) const = default;
    };
    struct SortOrderChanged {
        State::SortOrder order;
        bool operator==(const SortOrderChanged&) const = default;
    };
    struct ViewModeChanged {
        State::ViewMode mode;
        bool operator==(const ViewModeChanged&) const = default;
    };
    struct SelectItem {
        std::optional<GalleryItem> item;
        bool operator==(const SelectItem&) const = default;
    };
    /// The full record of `imageId`, asked for when that item was selected.
    struct ImageDetailLoaded {
        std::string imageId;
        kit::Result<GeneratedImage> result;
        bool operator==(const ImageDetailLoaded& other) const;
    };
    struct DeleteItem {
        GalleryItem item;
        bool operator==(const DeleteItem&) const = default;
    };
    /// The deleted item's id, or the failure.
    struct DeleteCompleted {
        kit::Result<std::string> result;
        bool operator==(const DeleteCompleted& other) const;
    };
    struct ExportItem {
        GalleryItem item;
        bool operator==(const ExportItem&) const = default;
    };
    /// "Use Prompt": answered by the root feature, not here.
    struct UseForRegeneration {
        GalleryItem item;
        bool operator==(const UseForRegeneration&) const = default;
    };
    struct LoadInitialPage {
        bool operator==(const LoadInitialPage&) const = default;
    };
    struct ClearSelection {
        bool operator==(const ClearSelection&) const = default;
    };
    struct DismissError {
        bool operator==(const DismissError&) const = default;
    };

    using Action =
        std::variant<kit::store::BindingAction<State>, LoadPage, PageLoaded, LoadMoreIfNeeded, SearchTextChanged,
                     DebouncedSearch, SortOrderChanged, ViewModeChanged, SelectItem, ImageDetailLoaded, DeleteItem,
                     DeleteCompleted, ExportItem, UseForRegeneration, LoadInitialPage, ClearSelection, DismissError>;

    /// How long the search field must rest before the list reloads.
    static constexpr std::chrono::milliseconds searchDebounceDelay{300};

    struct Dependencies {
        DatabaseServiceClient databaseService = DatabaseServiceClient::test();
        SavePanelClient savePanel = SavePanelClient::test();
        /// The clock of the search wait.
        std::shared_ptr<kit::store::Clock> clock = std::make_shared<kit::store::ContinuousClock>();
        /// The thumbnail cache the reducer warms and trims (the shared instance in the application).
        std::shared_ptr<ThumbnailCache> thumbnails;
    };
    Dependencies dependencies;

    /// The application's gallery: live clients, the continuous clock, the shared thumbnail cache.
    static GalleryFeature live();

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;
};

/// The shared thumbnail cache as a handle that never deletes it.
std::shared_ptr<ThumbnailCache> sharedThumbnailCache();

std::ostream& operator<<(std::ostream& os, const GalleryFeature::State& state);

}  // namespace quorvane
