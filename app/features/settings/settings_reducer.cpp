// The settings reducer: one handler per action.

#include <algorithm>
#include <utility>

#include "app/features/settings/settings_feature.h"
#include "core/models/control_image_config.h"
#include "core/models/model_defaults.h"
#include "core/services/z_image_service.h"
#include "core/services/thumbnail_cache.h"

namespace quorvane {

namespace {

using kit::store::Sender;
using F = SettingsFeature;
using Action = F::Action;
using Effect = kit::store::Effect<Action>;

// Stored settings: each key is spelled like its state field.
constexpr const char* kDefaultModel = "defaultModel";
constexpr const char* kDefaultWidth = "defaultWidth";
constexpr const char* kDefaultHeight = "defaultHeight";
constexpr const char* kDefaultSteps = "defaultSteps";
constexpr const char* kGpuCacheLimit = "gpuCacheLimit";
constexpr const char* kAutoSave = "autoSave";
constexpr const char* kOfflineModeEnabled = "offlineModeEnabled";
constexpr const char* kEnablePromptEnhancement = "enablePromptEnhancement";
constexpr const char* kAutomaticAppUpdatesEnabled = "automaticAppUpdatesEnabled";
constexpr const char* kControlNetRepo8bit = "controlNetRepo8bit";
constexpr const char* kControlNetFile8bit = "controlNetFile8bit";
constexpr const char* kControlNetRepoFull = "controlNetRepoFull";
constexpr const char* kControlNetFileFull = "controlNetFileFull";

// Fallbacks for integers never stored, or stored outside their range (0 among them).
constexpr std::int64_t kFallbackWidth = 512;
constexpr std::int64_t kFallbackHeight = 512;
constexpr std::int64_t kFallbackSteps = 9;
constexpr std::int64_t kFallbackGpuCacheLimit = 2048;
// What the form and the settings' own controls can set.
constexpr std::pair<std::int64_t, std::int64_t> kSideRange{ModelDefaults::minimumSide, ZImageService::maximumDimension};
constexpr std::pair<std::int64_t, std::int64_t> kStepsRange{1, ModelDefaults::maximumSteps};
constexpr std::pair<std::int64_t, std::int64_t> kGpuCacheRange{F::gpuCacheMinimum, F::gpuCacheMaximum};

/// A style change the catalogue file did not take: the user is told, and the list
/// stays as the file is.
Action saveFailed(const kit::Failure& failure) { return F::LoRASaveFailed{failure.description}; }

/// A local weight file the settings may delete: a bare name in the style folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

class Reducer {
public:
    Reducer(F::State& state, const F::Dependencies& dependencies) : state_(state), deps_(dependencies) {}

    // General settings. Each change is stored at once, here on the main thread, so
    // that two quick changes of one setting are stored in the order they were made.

    Effect operator()(const F::TabSelected& a) {
        state_.selectedTab = a.tab;
        return {};
    }
    Effect operator()(const F::DefaultModelChanged& a) {
        state_.defaultModel = a.model;
        deps_.userDefaults.setString(a.model.rawValue(), kDefaultModel);
        return {};
    }
    Effect operator()(const F::DefaultWidthChanged& a) {
        return storeInteger(state_.defaultWidth, a.value, kDefaultWidth);
    }
    Effect operator()(const F::DefaultHeightChanged& a) {
        return storeInteger(state_.defaultHeight, a.value, kDefaultHeight);
    }
    Effect operator()(const F::DefaultStepsChanged& a) {
        return storeInteger(state_.defaultSteps, a.value, kDefaultSteps);
    }
    Effect operator()(const F::GpuCacheLimitChanged& a) {
        return storeInteger(state_.gpuCacheLimit, a.megabytes, kGpuCacheLimit);
    }
    Effect operator()(const F::AutoSaveChanged& a) { return storeBool(state_.autoSave, a.value, kAutoSave); }
    Effect operator()(const F::OfflineModeChanged& a) {
        return storeBool(state_.offlineModeEnabled, a.value, kOfflineModeEnabled);
    }
    Effect operator()(const F::EnablePromptEnhancementChanged& a) {
        return storeBool(state_.enablePromptEnhancement, a.value, kEnablePromptEnhancement);
    }
    Effect operator()(const F::ControlNetRepo8bitChanged& a) {
        return storeText(state_.controlNetRepo8bit, a.text, kControlNetRepo8bit);
    }
    Effect operator()(const F::ControlNetFile8bitChanged& a) {
        return storeText(state_.controlNetFile8bit, a.text, kControlNetFile8bit);
    }
    Effect operator()(const F::ControlNetRepoFullChanged& a) {
        return storeText(state_.controlNetRepoFull, a.text, kControlNetRepoFull);
    }
    Effect operator()(const F::ControlNetFileFullChanged& a) {
        return storeText(state_.controlNetFileFull, a.text, kControlNetFileFull);
    }

    Effect operator()(const F::LoadSettings&) {
        const auto& defaults = deps_.userDefaults;
        if (auto stored = defaults.stringForKey(kDefaultModel)) {
            if (auto model = ModelVariant::fromRawValue(*stored)) state_.defaultModel = *model;
        }
        // A value the settings could never have written (a settings file edited by
        // hand) gives the default, as a missing one does: a side the service refuses,
        // or steps past what the form offers.
        state_.defaultWidth = storedInteger(kDefaultWidth, kFallbackWidth, kSideRange);
        state_.defaultHeight = storedInteger(kDefaultHeight, kFallbackHeight, kSideRange);
        state_.defaultSteps = storedInteger(kDefaultSteps, kFallbackSteps, kStepsRange);
        state_.gpuCacheLimit = storedInteger(kGpuCacheLimit, kFallbackGpuCacheLimit, kGpuCacheRange);
        state_.autoSave = defaults.boolForKey(kAutoSave);
        state_.offlineModeEnabled = defaults.boolForKey(kOfflineModeEnabled);
        state_.enablePromptEnhancement = defaults.boolForKey(kEnablePromptEnhancement);
        loadAppUpdateSettings();
        loadStoredText(state_.controlNetRepo8bit, kControlNetRepo8bit);
        loadStoredText(state_.controlNetFile8bit, kControlNetFile8bit);
        loadStoredText(state_.controlNetRepoFull, kControlNetRepoFull);
        loadStoredText(state_.controlNetFileFull, kControlNetFileFull);
        return Effect::send(F::LoadGalleryStats{});
    }

    Effect operator()(const F::ResetDefaults&) {
        state_.defaultModel = ModelVariant::quantized8bit;
        state_.defaultWidth = kFallbackWidth;
        state_.defaultHeight = kFallbackHeight;
        state_.defaultSteps = kFallbackSteps;
        state_.gpuCacheLimit = kFallbackGpuCacheLimit;
        state_.autoSave = false;
        state_.offlineModeEnabled = false;
        state_.enablePromptEnhancement = false;
        state_.automaticAppUpdatesEnabled = false;
        for (const char* key : {kDefaultModel, kDefaultWidth, kDefaultHeight, kDefaultSteps, kGpuCacheLimit, kAutoSave,
                                kOfflineModeEnabled, kEnablePromptEnhancement, kAutomaticAppUpdatesEnabled}) {
            deps_.userDefaults.removeObject(key);
        }
        deps_.sparkleClient.setAutomaticallyChecksForUpdates(false);
        return {};
    }

    Effect operator()(const F::ResetControlNetDefaults&) {
        state_.controlNetRepo8bit = ControlImageConfig::quantized8bitControlnetWeights;
        state_.controlNetFile8bit = ControlImageConfig::quantized8bitControlnetWeightsFile;
        state_.controlNetRepoFull = ControlImageConfig::defaultControlnetWeights;
        state_.controlNetFileFull = ControlImageConfig::defaultControlnetWeightsFile;
        for (const char* key : {kControlNetRepo8bit, kControlNetFile8bit, kControlNetRepoFull, kControlNetFileFull}) {
            deps_.userDefaults.removeObject(key);
        }
        return {};
    }

    // Gallery storage.

    Effect operator()(const F::LoadGalleryStats&) {
        return Effect::run([database = deps_.databaseService](const Sender<Action>& send) {
            std::int64_t count = 0;
            try {
                count = database.getImageCount();
            } catch (const std::exception&) {
                // An unopenable database counts as empty.
            }
            send(F::GalleryStatsLoaded{count});
        });
    }
    Effect operator()(const F::GalleryStatsLoaded& a) {
        state_.galleryImageCount = a.count;
        return {};
    }
    Effect operator()(const F::ClearGallery&) {
        // A failed clear escapes the job: it is logged and nothing is sent.
        return Effect::run([database = deps_.databaseService](const Sender<Action>& send) {
            database.clearAllImages();
            ThumbnailCache::shared().clearCache();
            send(F::GalleryClearCompleted{});
        });
    }
    Effect operator()(const F::GalleryClearCompleted&) {
        state_.galleryImageCount = 0;
        return {};
    }

    // The model cache.

    Effect operator()(const F::LoadModelCacheInfo&) {
        state_.isLoadingCacheInfo = true;
        return Effect::run([service = deps_.zImageService](const Sender<Action>& send) {
            const std::string path = service.getModelCachePath().string();
            const std::int64_t size = service.getModelCacheSize();
            std::vector<std::string> models;
            for (ModelVariant model : service.getCachedModelVariants()) models.push_back(model.displayName());
            if (service.isControlNetCached()) models.push_back("ControlNet");
            send(F::ModelCacheInfoLoaded{path, size, std::move(models)});
        });
    }
    Effect operator()(const F::ModelCacheInfoLoaded& a) {
        state_.isLoadingCacheInfo = false;
        state_.modelCachePath = a.path;
        state_.modelCacheSize = a.size;
        state_.cachedModels = a.models;
        // An update is no longer offered for a model that is gone (deleted here or by hand).
        for (auto& [model, available] : state_.modelUpdateAvailable)
            if (available && std::find(a.models.begin(), a.models.end(), model.displayName()) == a.models.end())
                available = false;
        return {};
    }
    Effect operator()(const F::RevealModelCacheInFinder&) {
        return Effect::run(
            [reveal = deps_.revealFolder, path = state_.modelCachePath](const Sender<Action>&) { reveal(path); });
    }
    Effect operator()(const F::DeleteModelsTapped&) {
        state_.showDeleteModelConfirmation = true;
        return {};
    }
    Effect operator()(const F::DismissDeleteModelsConfirmation&) {
        state_.showDeleteModelConfirmation = false;
        return {};
    }
    Effect operator()(const F::DeleteModelsConfirmed&) {
        state_.showDeleteModelConfirmation = false;
        state_.isDeletingModels = true;
        // A failed deletion completes all the same, telling what stayed.
        return Effect::run(
            [service = deps_.zImageService](const Sender<Action>& send) {
                service.deleteModelCache();
                send(F::DeleteModelsCompleted{});
            },
            [](const kit::Failure& failure) { return Action{F::DeleteModelsCompleted{failure.description}}; });
    }
    Effect operator()(const F::DismissDeleteModelsError&) {
        state_.deleteModelsError.reset();
        return {};
    }
    Effect operator()(const F::DeleteModelsCompleted& a) {
        state_.deleteModelsError = a.error;
        state_.isDeletingModels = false;
        state_.modelCacheSize = 0;
        state_.cachedModels.clear();
        // A deletion may stop part way: measure what is really left.
        return Effect::send(F::LoadModelCacheInfo{});
    }

    // Model updates.

    Effect operator()(const F::CheckForModelUpdates& a) {
        if (state_.offlineModeEnabled) return {};
        state_.isCheckingForUpdates = true;
        return Effect::run([updates = deps_.modelUpdateService, model = a.model](const Sender<Action>& send) {
            const auto info = updates.checkForUpdates(model.rawValue());
            send(F::ModelUpdateCheckCompleted{model, info && info->hasUpdate});
        });
    }
    Effect operator()(const F::ModelUpdateCheckCompleted& a) {
        state_.isCheckingForUpdates = false;
        state_.modelUpdateAvailable[a.model] = a.hasUpdate;
        state_.lastUpdateCheck = deps_.now();
        return {};
    }
    Effect operator()(const F::DismissUpdateNotification& a) {
        state_.modelUpdateAvailable[a.model] = false;
        return {};
    }

    // Application updates. The update framework belongs to the main thread, where
    // the reducer runs.

    Effect operator()(const F::AutomaticAppUpdatesChanged& a) {
        state_.automaticAppUpdatesEnabled = a.value;
        deps_.sparkleClient.setAutomaticallyChecksForUpdates(a.value);
        deps_.userDefaults.setBool(a.value, kAutomaticAppUpdatesEnabled);
        if (a.value) deps_.sparkleClient.startUpdater();
        return {};
    }
    Effect operator()(const F::CheckForAppUpdates&) {
        if (state_.offlineModeEnabled) return {};
        state_.isCheckingForAppUpdates = true;
        return Effect::run([sparkle = deps_.sparkleClient](const Sender<Action>& send) {
            sparkle.checkForUpdates();
            send(F::AppUpdateCheckCompleted{});
        });
    }
    Effect operator()(const F::AppUpdateCheckCompleted&) {
        state_.isCheckingForAppUpdates = false;
        // The updater's own date: a check that reached no update feed is no check.
        state_.lastAppUpdateCheck = deps_.sparkleClient.lastUpdateCheckDate();
        return {};
    }
    Effect operator()(const F::LoadAppUpdateSettings&) {
        loadAppUpdateSettings();
        return {};
    }

    // The style catalogue.

    Effect operator()(const F::LoadLoRACatalog&) {
        state_.isLoadingCatalog = true;
        return Effect::run([catalogs = deps_.loraCatalogService](const Sender<Action>& send) {
            auto catalog = catalogs.getCatalog();
            send(F::LoRACatalogLoaded{std::move(catalog), catalogs.catalogProblem()});
            send(F::StartWatchingCatalog{});
        });
    }
    Effect operator()(const F::LoRACatalogLoaded& a) {
        state_.isLoadingCatalog = false;
        state_.loraCatalog = a.catalog;
        state_.catalogProblem = a.problem;
        return {};
    }
    Effect operator()(const F::StartWatchingCatalog&) {
        return Effect::run([catalogs = deps_.loraCatalogService](const Sender<Action>& send) {
            // The watch outlives this job: it keeps the job's sender, whose actions
            // still hop to the main thread after the job has ended.
            catalogs.startWatching([send, problem = catalogs.catalogProblem](const LoRACatalog& catalog) {
                send(F::CatalogFileChanged{catalog, problem()});
            });
        });
    }
    Effect operator()(const F::StopWatchingCatalog&) {
        return Effect::run([catalogs = deps_.loraCatalogService](const Sender<Action>&) { catalogs.stopWatching(); });
    }
    Effect operator()(const F::CatalogFileChanged& a) {
        state_.loraCatalog = a.catalog;
        state_.catalogProblem = a.problem;
        return {};
    }
    Effect operator()(const F::AddLoRAButtonTapped&) {
        state_.showAddLoRASheet = true;
        state_.editingLoRA.reset();
        return {};
    }
    Effect operator()(const F::EditLoRA& a) {
        state_.editingLoRA = a.entry;
        state_.showAddLoRASheet = false;
        return {};
    }
    Effect operator()(const F::CancelLoRAEdit&) {
        state_.showAddLoRASheet = false;
        state_.editingLoRA.reset();
        return {};
    }
    Effect operator()(const F::SaveLoRA& a) {
        const bool adding = state_.showAddLoRASheet;
        state_.showAddLoRASheet = false;
        state_.editingLoRA.reset();
        // Add or update as the catalogue shown here says.
        LoRAEntry entry = a.entry;
        const auto find = [this](const std::string& id) -> const LoRAEntry* {
            if (!state_.loraCatalog) return nullptr;
            for (const auto& held : state_.loraCatalog->loras)
                if (held.id == id) return &held;
            return nullptr;
        };
        const LoRAEntry* held = find(entry.id);
        // A new style takes its id from its repository: a second file of a repository
        // already listed is another style, and must not replace the first one.
        if (adding && held &&
            (held->huggingFaceId != entry.huggingFaceId ||
             held->effectiveWeightPath() != entry.effectiveWeightPath() || held->isLocal())) {
            const std::string base = entry.id;
            for (int n = 2; find(entry.id); ++n) entry.id = base + "-" + std::to_string(n);
            held = nullptr;
        }
        const bool known = held != nullptr;
        return Effect::run(
            [catalogs = deps_.loraCatalogService, entry, known](const Sender<Action>& send) {
                auto catalog = known ? catalogs.updateLoRA(entry) : catalogs.addLoRA(entry);
                send(F::LoRASaved{std::move(catalog), catalogs.catalogProblem()});
            },
            saveFailed);
    }
    Effect operator()(const F::RemoveLoRA& a) {
        return Effect::run(
            [catalogs = deps_.loraCatalogService, storage = deps_.localLoRAStorage,
             id = a.id](const Sender<Action>& send) {
                const auto file = fileToDelete(catalogs.getCatalog(), id);
                // The entry goes first: a removal that cannot be saved keeps the style's file too.
                LoRACatalog removed = catalogs.removeLoRA(id);
                if (file) {
                    try {
                        storage.deleteFile(*file);
                    } catch (const std::exception&) {
                        // A file already gone is no reason to keep the entry.
                    }
                }
                send(F::LoRASaved{std::move(removed), catalogs.catalogProblem()});
            },
            saveFailed);
    }
    Effect operator()(const F::LoRASaved& a) {
        state_.loraCatalog = a.catalog;
        state_.catalogProblem = a.problem;
        return {};
    }
    Effect operator()(const F::ImportLoRAFromFile&) {
        return Effect::run([choose = deps_.chooseImportFile](const Sender<Action>& send) {
            const auto file = choose();
            if (!file) return;
            send(F::ImportLoRACompleted{F::importLoRAFile(*file)});
        });
    }
    Effect operator()(const F::ImportLoRACompleted& a) {
        if (!a.result.ok()) {
            state_.importError = a.result.errorDescription();
            return {};
        }
        // Added in file order and written once: a long list does not rewrite the
        // catalogue for every entry, and a failed write keeps none of them.
        auto entries = a.result.value();
        return Effect::run(
            [catalogs = deps_.loraCatalogService, entries](const Sender<Action>& send) {
                auto catalog = catalogs.addLoRAs(entries);
                send(F::LoRASaved{std::move(catalog), catalogs.catalogProblem()});
            },
            saveFailed);
    }
    Effect operator()(const F::DismissImportError&) {
        state_.importError.reset();
        return {};
    }
    Effect operator()(const F::LoRASaveFailed& a) {
        state_.loraSaveError = a.message;
        return {};
    }
    Effect operator()(const F::DismissLoRASaveError&) {
        state_.loraSaveError.reset();
        return {};
    }

private:
    Effect storeInteger(std::int64_t& field, std::int64_t value, const char* key) {
        field = value;
        deps_.userDefaults.setInteger(value, key);
        return {};
    }
    Effect storeBool(bool& field, bool value, const char* key) {
        field = value;
        deps_.userDefaults.setBool(value, key);
        return {};
    }
    Effect storeText(std::string& field, const std::string& value, const char* key) {
        field = value;
        deps_.userDefaults.setString(value, key);
        return {};
    }

    std::int64_t storedInteger(const char* key, std::int64_t fallback, std::pair<std::int64_t, std::int64_t> range) const {
        const std::int64_t value = deps_.userDefaults.integerForKey(key);
        return value < range.first || value > range.second ? fallback : value;
    }
    /// An empty stored text means the built-in value, which the field keeps.
    void loadStoredText(std::string& field, const char* key) const {
        auto stored = deps_.userDefaults.stringForKey(key);
        if (stored && !stored->empty()) field = *stored;
    }
    void loadAppUpdateSettings() {
        state_.automaticAppUpdatesEnabled = deps_.sparkleClient.automaticallyChecksForUpdates();
        state_.lastAppUpdateCheck = deps_.sparkleClient.lastUpdateCheckDate();
    }

    /// The local file of the entry `id` when deleting the entry may delete it: a bare
    /// name that no other entry of the catalogue uses.
    static std::optional<std::string> fileToDelete(const LoRACatalog& catalog, const std::string& id) {
        std::optional<std::string> file;
        for (const auto& entry : catalog.loras) {
            if (entry.id == id) {
                file = entry.localPath;
                break;
            }
        }
        if (!file || !isPlainFileName(*file)) return std::nullopt;
        for (const auto& entry : catalog.loras) {
            if (entry.id != id && entry.localPath == file) return std::nullopt;
        }
        return file;
    }

    F::State& state_;
    const F::Dependencies& deps_;
};

}  // namespace

kit::store::Effect<SettingsFeature::Action> SettingsFeature::reduce(State& state, const Action& action) const {
    return std::visit(Reducer(state, dependencies), action);
}

}  // namespace quorvane
