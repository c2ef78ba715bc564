// Styles on the generation screen: the catalogue, the chosen style and its
// strength, and importing a style file.

#include <algorithm>
#include <string_view>

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;
using Sender = kit::store::Sender<GenerationFeature::Action>;

namespace {

constexpr std::string_view defaultImportCategory = "my-styles";

}  // namespace

std::string GenerationFeature::trimmedStyleName(const std::string& name) {
    const auto first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(" \t") - first + 1);
}

// Catalogue load and update.

Effect GenerationFeature::MainStep::operator()(const LoadLoraCatalog&) {
    state.isLoadingCatalog = true;
    return Effect::run([catalog = feature.dependencies.loraCatalogService](
                           const Sender& send) { send(LoraCatalogLoaded{catalog.getCatalog()}); },
                       [](const kit::Failure& failure) { return Action{LoraCatalogLoaded{failure}}; });
}

Effect GenerationFeature::MainStep::operator()(const LoraCatalogLoaded& action) {
    state.isLoadingCatalog = false;
    if (!action.result.ok()) {
        // The built-in styles, so the picker is never left empty by a failed load.
        LoRACatalog bundled = LoRACatalogService::bundledCatalog();
        state.availableLoras = std::move(bundled.loras);
        state.loraCategories = std::move(bundled.categories);
        return {};
    }
    const LoRACatalog& catalog = action.result.value();
    state.availableLoras = catalog.loras;
    state.loraCategories = catalog.categories;
    // Also checks the selection, and lets the root copy the catalogue into the settings.
    return Effect::send(LoraCatalogUpdated{catalog});
}

// A selection still in the catalogue keeps the state's own copy, even when the
// catalogue's entry was edited meanwhile.
Effect GenerationFeature::MainStep::operator()(const LoraCatalogUpdated& action) {
    state.availableLoras = action.catalog.loras;
    state.loraCategories = action.catalog.categories;
    if (state.selectedLora) {
        const std::string& id = state.selectedLora->id;
        const bool stillListed = std::any_of(action.catalog.loras.begin(), action.catalog.loras.end(),
                                             [&id](const LoRAEntry& entry) { return entry.id == id; });
        if (!stillListed) {
            state.selectedLora.reset();
            state.loraScale = 1.0f;
        }
    }
    return {};
}

// Choice and strength.

Effect GenerationFeature::MainStep::operator()(const LoraSelected& action) {
    state.selectedLora = action.entry;
    if (action.entry) state.loraScale = action.entry->defaultScale;
    return {};
}

// The generation service narrows the scale to 0...1 again before the pipeline.
Effect GenerationFeature::MainStep::operator()(const LoraScaleChanged& action) {
    state.loraScale = std::clamp(action.scale, 0.0f, 2.0f);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const ClearLora&) {
    state.selectedLora.reset();
    state.loraScale = 1.0f;
    return {};
}

// The chosen imported style's file has gone: drop the choice, tell the user and
// take the style out of the catalogue, so the picker no longer lists it.
Effect GenerationFeature::MainStep::operator()(const LocalLoRAFileMissing& action) {
    state.selectedLora.reset();
    state.loraScale = 1.0f;
    state.loraFileValidated = false;
    state.errorMessage =
        "Style '" + action.entry.name + "' was removed from disk and has been removed from your styles.";
    return Effect::run([catalog = feature.dependencies.loraCatalogService, id = action.entry.id](const Sender& send) {
        catalog.removeLoRA(id);
        send(LoadLoraCatalog{});
    });
}

// Style management lives in the settings; the button's press changes nothing here.
Effect GenerationFeature::MainStep::operator()(const ManageStylesTapped&) { return {}; }

// Import road: file panel, proposed name, sheet, then the import itself.

Effect GenerationFeature::MainStep::operator()(const AddStyleFromFileTapped&) {
    return Effect::run([panel = feature.dependencies.styleFileOpenPanel](const Sender& send) {
        if (auto url = panel.selectStyleFile()) send(StyleFileSelected{*url});
    });
}

Effect GenerationFeature::MainStep::operator()(const StyleFileSelected& action) {
    return Effect::run([storage = feature.dependencies.localLoRAStorage, url = action.url](const Sender& send) {
        send(ShowStyleImportSheet{url, storage.generateDisplayName(url.stem().string())});
    });
}

// The category chosen last time stays offered; only an empty one falls back.
Effect GenerationFeature::MainStep::operator()(const ShowStyleImportSheet& action) {
    state.pendingStyleImportURL = action.url;
    state.pendingStyleImportName = action.name;
    if (state.pendingStyleImportCategory.empty()) state.pendingStyleImportCategory = defaultImportCategory;
    state.isShowingStyleImportSheet = true;
    state.styleImportError.reset();
    return {};
}

// The sheet closes as the import starts; the pending file and name stay until the
// import reports back. Imports are not cancelled: a second one confirmed meanwhile
// runs as well, and the one that reports last decides the selection.
Effect GenerationFeature::MainStep::operator()(const StyleImportConfirmed& action) {
    if (!state.pendingStyleImportURL) return {};
    std::string name = trimmedStyleName(action.name);
    if (name.empty()) {
        state.styleImportError = "Please enter a name for the style";
        return {};
    }
    state.isShowingStyleImportSheet = false;
    const Dependencies& dependencies = feature.dependencies;
    return Effect::run(
        [storage = dependencies.localLoRAStorage, catalog = dependencies.loraCatalogService, uuid = dependencies.uuid,
         url = *state.pendingStyleImportURL, name = std::move(name), category = action.category](const Sender& send) {
            // The hash finds a style already imported under any file name, and is
            // handed on so the file is read once only.
            auto hash = kit::Result<std::string>::capture([&] { return storage.computeFileHash(url); });
            if (!hash.ok()) {
                send(StyleImportCompleted{hash.failure()});
                return;
            }
            if (auto existing = catalog.findLoRAByHash(hash.value())) {
                send(DuplicateStyleFound{*existing});
                return;
            }
            auto imported =
                kit::Result<LocalLoRAImportResult>::capture([&] { return storage.importFile(url, hash.value()); });
            if (!imported.ok()) {
                send(StyleImportCompleted{imported.failure()});
                return;
            }
            LoRAEntry entry = LoRAEntry::local("local-" + uuid(), name, imported.value().filename,
                                               imported.value().fileHash, std::nullopt, category, 1.0f, std::nullopt);
            catalog.addLoRA(entry);
            send(StyleImportCompleted{std::move(entry)});
        },
        [](const kit::Failure& failure) { return Action{StyleImportCompleted{failure}}; });
}

Effect GenerationFeature::MainStep::operator()(const StyleImportCompleted& action) {
    state.pendingStyleImportURL.reset();
    state.pendingStyleImportName.clear();
    if (!action.result.ok()) {
        state.errorMessage = "Failed to import style: " + action.result.errorDescription();
        return {};
    }
    state.selectedLora = action.result.value();
    state.loraScale = action.result.value().defaultScale;
    return Effect::send(LoadLoraCatalog{});  // so the picker lists the new style
}

// Already imported: choose that style quietly instead of storing a second copy.
Effect GenerationFeature::MainStep::operator()(const DuplicateStyleFound& action) {
    state.selectedLora = action.entry;
    state.loraScale = action.entry.defaultScale;
    state.pendingStyleImportURL.reset();
    state.pendingStyleImportName.clear();
    state.isShowingStyleImportSheet = false;
    return {};
}

// The sheet's message stays until the sheet is shown again.
Effect GenerationFeature::MainStep::operator()(const StyleImportSheetDismissed&) {
    state.isShowingStyleImportSheet = false;
    state.pendingStyleImportURL.reset();
    state.pendingStyleImportName.clear();
    state.pendingStyleImportCategory = defaultImportCategory;
    return {};
}

}  // namespace quorvane
