#pragma once
// The settings: stored defaults and their resets, offline mode, prompt
// enhancement, control-network weights, the gallery's image count and clearing,
// the model cache and its update checks, application updates, and the style
// catalogue with its JSON import.
//
// Every stored setting is written (or removed) by the reducer itself, on the main
// thread, while it handles the change: writes therefore land in the order the user
// made them, and the last change of a setting is always the one that stays stored.
// Everything slow (counting images, measuring the model cache, talking to the
// catalogue or the model hub) runs in effects and reports back with an action.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dependencies/database_service_client.h"
#include "app/dependencies/local_lora_storage_service_client.h"
#include "app/dependencies/lora_catalog_service_client.h"
#include "app/dependencies/model_update_service_client.h"
#include "app/dependencies/sparkle_client.h"
#include "app/dependencies/user_defaults_client.h"
#include "app/dependencies/z_image_service_client.h"
#include "core/error.h"
#include "core/models/lora_catalog.h"
#include "core/models/lora_entry.h"
#include "core/models/model_variant.h"
#include "kit/base/result.h"
#include "kit/store/effect.h"

namespace quorvane {

struct SettingsFeature {
    using Date = std::chrono::system_clock::time_point;

    /// The memory cache limit's range in megabytes, as its stepper offers it.
    static constexpr std::int64_t gpuCacheMinimum = 512;
    static constexpr std::int64_t gpuCacheMaximum = 8192;

    struct State {
        /// The tabs of the settings window. The raw values are never shown.
        class SettingsTab {
        public:
            enum Case { general, models, storage };

            constexpr SettingsTab(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            static const std::vector<SettingsTab> allCases;
            /// Exact, case-sensitive match; nothing for any other text.
            static std::optional<SettingsTab> fromRawValue(std::string_view rawValue);
            std::string rawValue() const;

        private:
            Case value_;
        };

        SettingsTab selectedTab = SettingsTab::general;
        ModelVariant defaultModel = ModelVariant::quantized8bit;
        std::int64_t defaultWidth = 512;
        std::int64_t defaultHeight = 512;
        std::int64_t defaultSteps = 9;
        /// Megabytes. Stored and shown; the cache limit set at launch does not follow it.
        std::int64_t gpuCacheLimit = 2048;
        bool autoSave = false;
        /// Number of stored images, as last counted.
        std::int64_t galleryImageCount = 0;
        bool offlineModeEnabled = false;
        bool enablePromptEnhancement = false;
        std::optional<LoRACatalog> loraCatalog;
        bool isLoadingCatalog = false;
        /// The existing style open in the style editor.
        std::optional<LoRAEntry> editingLoRA;
        /// The style editor is open for a new style.
        bool showAddLoRASheet = false;
        /// Message of the last failed style import, until dismissed.
        std::optional<std::string> importError;
        /// Message of the last style change (an edit, a removal, an import) that
        /// could not be written to the catalogue file, until dismissed.
        std::optional<std::string> loraSaveError;
        /// Why the catalogue file lists no styles (it cannot be read), or where its
        /// unreadable copy was kept; shown with the styles.
        std::optional<std::string> catalogProblem;
        std::string modelCachePath;
        /// What the last deletion of the downloaded models left, and why, until dismissed.
        std::optional<std::string> deleteModelsError;
        /// Bytes used by the downloaded models.
        std::int64_t modelCacheSize = 0;
        bool isLoadingCacheInfo = false;
        /// Display names of the downloaded models, then "ControlNet" when one is downloaded.
        std::vector<std::string> cachedModels;
        bool showDeleteModelConfirmation = false;
        bool isDeletingModels = false;
        /// Per model, the outcome of its last update check; no entry: never checked.
        std::map<ModelVariant, bool> modelUpdateAvailable;
        std::optional<Date> lastUpdateCheck;
        bool isCheckingForUpdates = false;
        bool isCheckingForAppUpdates = false;
        std::optional<Date> lastAppUpdateCheck;
        bool automaticAppUpdatesEnabled = false;
        std::string controlNetRepo8bit;
        std::string controlNetFile8bit;
        std::string controlNetRepoFull;
        std::string controlNetFileFull;

        /// The fresh state; the control-network fields hold the built-in weights.
        State();

        bool operator==(const State&) const = default;
    };
    using SettingsTab = State::SettingsTab;

    /// Why a style import failed.
    class ImportError : public Error {
    public:
        enum class Case { fileReadFailed, invalidFormat, noEntriesFound };

        /// "Failed to read file: " followed by `detail`.
        static ImportError fileReadFailed(std::string detail);
        /// `reason` says what did not decode (for the log only).
        static ImportError invalidFormat(std::string reason = {});
        static ImportError noEntriesFound();

        Case kind() const { return kind_; }
        /// Same case and, for a failed read, the same detail.
        bool operator==(const ImportError& other) const;

    private:
        ImportError(Case kind, std::string description, std::string detail);
        Case kind_;
    };

    // Actions with a payload.
    struct TabSelected {
        SettingsTab tab;
        bool operator==(const TabSelected&) const = default;
    };
    struct DefaultModelChanged {
        ModelVariant model;
        bool operator==(const DefaultModelChanged&) const = default;
    };
    struct DefaultWidthChanged {
        std::int64_t value;
        bool operator==(const DefaultWidthChanged&) const = default;
    };
    struct DefaultHeightChanged {
        std::int64_t value;
        bool operator==(const DefaultHeightChanged&) const = default;
    };
    struct DefaultStepsChanged {
        std::int64_t value;
        bool operator==(const DefaultStepsChanged&) const = default;
    };
    struct GpuCacheLimitChanged {
        std::int64_t megabytes;
        bool operator==(const GpuCacheLimitChanged&) const = default;
    };
    struct AutoSaveChanged {
        bool value;
        bool operator==(const AutoSaveChanged&) const = default;
    };
    struct OfflineModeChanged {
        bool value;
        bool operator==(const OfflineModeChanged&) const = default;
    };
    struct EnablePromptEnhancementChanged {
        bool value;
        bool operator==(const EnablePromptEnhancementChanged&) const = default;
    };
    struct GalleryStatsLoaded {
        std::int64_t count;
        bool operator==(const GalleryStatsLoaded&) const = default;
    };
    struct ModelCacheInfoLoaded {
        std::string path;
        std::int64_t size;
        std::vector<std::string> models;
        bool operator==(const ModelCacheInfoLoaded&) const = default;
    };
    struct CheckForModelUpdates {
        ModelVariant model;
        bool operator==(const CheckForModelUpdates&) const = default;
    };
    struct ModelUpdateCheckCompleted {
        ModelVariant model;
        bool hasUpdate;
        bool operator==(const ModelUpdateCheckCompleted&) const = default;
    };
    struct DismissUpdateNotification {
        ModelVariant model;
        bool operator==(const DismissUpdateNotification&) const = default;
    };
    struct AutomaticAppUpdatesChanged {
        bool value;
        bool operator==(const AutomaticAppUpdatesChanged&) const = default;
    };
    struct ControlNetRepo8bitChanged {
        std::string text;
        bool operator==(const ControlNetRepo8bitChanged&) const = default;
    };
    struct ControlNetFile8bitChanged {
        std::string text;
        bool operator==(const ControlNetFile8bitChanged&) const = default;
    };
    struct ControlNetRepoFullChanged {
        std::string text;
        bool operator==(const ControlNetRepoFullChanged&) const = default;
    };
    struct ControlNetFileFullChanged {
        std::string text;
        bool operator==(const ControlNetFileFullChanged&) const = default;
    };
    struct LoRACatalogLoaded {
        LoRACatalog catalog;
        std::optional<std::string> problem{};  ///< the catalogue file's, as the service tells it
        bool operator==(const LoRACatalogLoaded&) const = default;
    };
    struct CatalogFileChanged {
        LoRACatalog catalog;
        std::optional<std::string> problem{};  ///< the catalogue file's, as the service tells it
        bool operator==(const CatalogFileChanged&) const = default;
    };
    /// The entries of the file in file order, or an `ImportError`.
    struct ImportLoRACompleted {
        kit::Result<std::vector<LoRAEntry>> result;
        bool operator==(const ImportLoRACompleted&) const = default;
    };
    struct EditLoRA {
        LoRAEntry entry;
        bool operator==(const EditLoRA&) const = default;
    };
    struct RemoveLoRA {
        std::string id;
        bool operator==(const RemoveLoRA&) const = default;
    };
    struct SaveLoRA {
        LoRAEntry entry;
        bool operator==(const SaveLoRA&) const = default;
    };
    struct LoRASaved {
        LoRACatalog catalog;
        std::optional<std::string> problem{};  ///< the catalogue file's, as the service tells it
        bool operator==(const LoRASaved&) const = default;
    };
    /// A style change could not be saved; the catalogue file is as it was.
    struct LoRASaveFailed {
        std::string message;
        bool operator==(const LoRASaveFailed&) const = default;
    };

    // Actions without a payload.
    struct LoadSettings {
        bool operator==(const LoadSettings&) const = default;
    };
    struct ResetDefaults {
        bool operator==(const ResetDefaults&) const = default;
    };
    struct LoadGalleryStats {
        bool operator==(const LoadGalleryStats&) const = default;
    };
    struct ClearGallery {
        bool operator==(const ClearGallery&) const = default;
    };
    struct GalleryClearCompleted {
        bool operator==(const GalleryClearCompleted&) const = default;
    };
    struct LoadModelCacheInfo {
        bool operator==(const LoadModelCacheInfo&) const = default;
    };
    struct RevealModelCacheInFinder {
        bool operator==(const RevealModelCacheInFinder&) const = default;
    };
    struct DeleteModelsTapped {
        bool operator==(const DeleteModelsTapped&) const = default;
    };
    struct DeleteModelsConfirmed {
        bool operator==(const DeleteModelsConfirmed&) const = default;
    };
    struct DeleteModelsCompleted {
        std::optional<std::string> error{};  ///< what could not be deleted, and why
        bool operator==(const DeleteModelsCompleted&) const = default;
    };
    struct DismissDeleteModelsError {
        bool operator==(const DismissDeleteModelsError&) const = default;
    };
    struct DismissDeleteModelsConfirmation {
        bool operator==(const DismissDeleteModelsConfirmation&) const = default;
    };
    struct CheckForAppUpdates {
        bool operator==(const CheckForAppUpdates&) const = default;
    };
    struct AppUpdateCheckCompleted {
        bool operator==(const AppUpdateCheckCompleted&) const = default;
    };
    struct LoadAppUpdateSettings {
        bool operator==(const LoadAppUpdateSettings&) const = default;
    };
    struct ResetControlNetDefaults {
        bool operator==(const ResetControlNetDefaults&) const = default;
    };
    struct LoadLoRACatalog {
        bool operator==(const LoadLoRACatalog&) const = default;
    };
    struct StartWatchingCatalog {
        bool operator==(const StartWatchingCatalog&) const = default;
    };
    struct StopWatchingCatalog {
        bool operator==(const StopWatchingCatalog&) const = default;
    };
    struct AddLoRAButtonTapped {
        bool operator==(const AddLoRAButtonTapped&) const = default;
    };
    struct ImportLoRAFromFile {
        bool operator==(const ImportLoRAFromFile&) const = default;
    };
    struct DismissImportError {
        bool operator==(const DismissImportError&) const = default;
    };
    struct DismissLoRASaveError {
        bool operator==(const DismissLoRASaveError&) const = default;
    };
    struct CancelLoRAEdit {
        bool operator==(const CancelLoRAEdit&) const = default;
    };

    using Action =
        std::variant<TabSelected, DefaultModelChanged, DefaultWidthChanged, DefaultHeightChanged, DefaultStepsChanged,
                     GpuCacheLimitChanged, AutoSaveChanged, OfflineModeChanged, EnablePromptEnhancementChanged,
                     GalleryStatsLoaded, ModelCacheInfoLoaded, CheckForModelUpdates, ModelUpdateCheckCompleted,
                     DismissUpdateNotification, AutomaticAppUpdatesChanged, ControlNetRepo8bitChanged,
                     ControlNetFile8bitChanged, ControlNetRepoFullChanged, ControlNetFileFullChanged, LoRACatalogLoaded,
                     CatalogFileChanged, ImportLoRACompleted, EditLoRA, RemoveLoRA, SaveLoRA, LoRASaved, LoadSettings,
                     ResetDefaults, LoadGalleryStats, ClearGallery, GalleryClearCompleted, LoadModelCacheInfo,
                     RevealModelCacheInFinder, DeleteModelsTapped, DeleteModelsConfirmed, DeleteModelsCompleted,
                     DismissDeleteModelsConfirmation, CheckForAppUpdates, AppUpdateCheckCompleted,
                     LoadAppUpdateSettings, ResetControlNetDefaults, LoadLoRACatalog, StartWatchingCatalog,
                     StopWatchingCatalog, AddLoRAButtonTapped, ImportLoRAFromFile, DismissImportError, CancelLoRAEdit,
                     LoRASaveFailed, DismissLoRASaveError, DismissDeleteModelsError>;

    struct Dependencies {
        UserDefaultsClient userDefaults = UserDefaultsClient::test();
        DatabaseServiceClient databaseService = DatabaseServiceClient::test();
        LoRACatalogServiceClient loraCatalogService = LoRACatalogServiceClient::test();
        LocalLoRAStorageServiceClient localLoRAStorage = LocalLoRAStorageServiceClient::test();
        ZImageServiceClient zImageService = ZImageServiceClient::test();
        ModelUpdateServiceClient modelUpdateService = ModelUpdateServiceClient::test();
        SparkleClient sparkleClient = SparkleClient::test();
        /// The wall clock that stamps the update checks.
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
        /// Opens a file-manager window on a folder; anything that is not a folder is left alone.
        std::function<void(const std::string& path)> revealFolder = [](const std::string&) {};
        /// Asks the user for a JSON file of style entries; nothing when the user cancels.
        std::function<std::optional<std::filesystem::path>()> chooseImportFile = [] {
            return std::optional<std::filesystem::path>();
        };

        /// The application's clients, file manager and file dialog.
        static Dependencies live();
    };
    Dependencies dependencies;

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;

    /// The entries of a style import file in file order: an array of entries, else
    /// a whole catalogue (its styles only), else one entry. Throws
    /// `ImportError::invalidFormat` when the bytes are none of the three.
    static std::vector<LoRAEntry> parseLoRAJSON(std::string_view bytes);

    /// Reads and parses an import file: the entries, or `fileReadFailed`,
    /// `invalidFormat` or `noEntriesFound`.
    static kit::Result<std::vector<LoRAEntry>> importLoRAFile(const std::filesystem::path& file);
};

std::ostream& operator<<(std::ostream& os, const SettingsFeature::State& state);

}  // namespace quorvane
