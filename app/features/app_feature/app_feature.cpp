#include "app/features/app_feature/app_feature.h"

#include <sstream>

#include "core/models/control_image_config.h"
#include "kit/store/describe.h"

namespace quorvane {

namespace {

using Effect = kit::store::Effect<AppFeature::Action>;
using G = GenerationFeature;
using S = SettingsFeature;

constexpr const char* kHasCompletedOnboarding = "hasCompletedOnboarding";
constexpr const char* kDefaultModel = "defaultModel";
constexpr const char* kGalleryViewMode = "galleryViewMode";
constexpr const char* kGallerySortOrder = "gallerySortOrder";

/// Effects of a panel feature as the root's: every action they send is wrapped in `Case`.
template <class Case, class ChildAction>
Effect wrapped(const kit::store::Effect<ChildAction>& effects) {
    return effects.template map<AppFeature::Action>(
        [](ChildAction action) { return AppFeature::Action{Case{std::move(action)}}; });
}

Effect sendToGeneration(G::Action action) { return Effect::send(AppFeature::Generation{std::move(action)}); }
Effect sendToGallery(GalleryFeature::Action action) { return Effect::send(AppFeature::Gallery{std::move(action)}); }
Effect sendToSettings(S::Action action) { return Effect::send(AppFeature::Settings{std::move(action)}); }

/// A size the root writes into the form: the size menu then shows the preset of
/// exactly that size, or "Custom" with the two fields, never another size.
void writeSize(G::State& generation, std::int64_t width, std::int64_t height) {
    generation.width = width;
    generation.height = height;
    generation.selectedPreset = DimensionPreset::matching(width, height);
}

}  // namespace

// The rules that run after the panel features, one handler per root case and, inside
// the panel cases, per panel action they react to. Every other action passes them
// without a change.
struct AppFeature::Rules {
    const AppFeature& feature;
    State& state;

    // Root actions.

    Effect operator()(const PanelSelected& action) const {
        state.selectedPanel = action.panel;
        return {};
    }

    Effect operator()(const CheckFirstLaunch&) const {
        const UserDefaultsClient& defaults = feature.dependencies.userDefaults;
        if (!defaults.boolForKey(kHasCompletedOnboarding)) state.showOnboarding = true;
        // The launch's first action, before the gallery's first page load: the
        // gallery opens as the user left it (an unknown stored text is ignored).
        using GalleryState = GalleryFeature::State;
        if (auto mode = defaults.stringForKey(kGalleryViewMode)) {
            if (auto known = GalleryState::ViewMode::fromRawValue(*mode)) state.gallery.viewMode = *known;
        }
        if (auto order = defaults.stringForKey(kGallerySortOrder)) {
            if (auto known = GalleryState::SortOrder::fromRawValue(*order)) state.gallery.sortOrder = *known;
        }
        return {};
    }

    Effect operator()(const ShowOnboarding&) const {
        state.showOnboarding = true;
        return {};
    }

    Effect operator()(const DismissOnboarding& action) const {
        state.showOnboarding = false;
        if (action.selectedModel) {
            state.settings.defaultModel = *action.selectedModel;
            state.generation.selectedModel = *action.selectedModel;
        }
        // The flag goes first, so a catalogue that cannot be written never brings
        // the onboarding back.
        const UserDefaultsClient& defaults = feature.dependencies.userDefaults;
        defaults.setBool(true, kHasCompletedOnboarding);
        if (action.selectedModel) defaults.setString(action.selectedModel->rawValue(), kDefaultModel);
        // The catalogue just made is read again at once, so the style menu and the
        // settings' list show its styles without waiting for the panel to reappear.
        return Effect::run([catalog = feature.dependencies.loraCatalogService](const auto& send) {
            catalog.initializeIfNeeded();
            send(AppFeature::Generation{G::LoadLoraCatalog{}});
        });
    }

    // Panel actions: the panel has already handled them.

    Effect operator()(const Generation& panelAction) const {
        return std::visit([this](const auto& action) { return onGeneration(action); }, panelAction.action);
    }

    Effect operator()(const Gallery& panelAction) const {
        const UserDefaultsClient& defaults = feature.dependencies.userDefaults;
        if (const auto* use = std::get_if<GalleryFeature::UseForRegeneration>(&panelAction.action)) {
            return useForRegeneration(use->item);
        } else if (const auto* mode = std::get_if<GalleryFeature::ViewModeChanged>(&panelAction.action)) {
            defaults.setString(mode->mode.rawValue(), kGalleryViewMode);
        } else if (const auto* order = std::get_if<GalleryFeature::SortOrderChanged>(&panelAction.action)) {
            defaults.setString(order->order.rawValue(), kGallerySortOrder);
        }
        // The shown image, once deleted from the gallery, may be saved again.
        if (const auto* deleted = std::get_if<GalleryFeature::DeleteCompleted>(&panelAction.action)) {
            if (deleted->result.ok() && state.generation.savedImageId == deleted->result.value()) {
                state.generation.savedImageId.reset();
            }
        }
        return {};
    }

    Effect operator()(const Settings& panelAction) const {
        return std::visit([this](const auto& action) { return onSettings(action); }, panelAction.action);
    }

    // Generation.

    Effect onGeneration(const G::ModelSelected& action) const {
        state.settings.defaultModel = action.model;
        feature.dependencies.userDefaults.setString(action.model.rawValue(), kDefaultModel);
        return {};
    }

    Effect onGeneration(const G::LoraCatalogUpdated& action) const {
        // The generation screen's load at start is what fills the settings, which
        // then never load the catalogue themselves: the watch of the catalogue file
        // starts here, so an edit made outside is taken in, never overwritten by the
        // next change made here.
        const bool first = !state.settings.loraCatalog;
        state.settings.loraCatalog = action.catalog;
        if (first) return sendToSettings(S::StartWatchingCatalog{});
        return {};
    }

    Effect onGeneration(const G::GenerationCompleted& action) const {
        if (!action.result.ok()) return {};
        // The save is asked for first; the check is for the model selected now,
        // not the one recorded in the image.
        Effect sends;
        if (state.settings.autoSave) sends.append(sendToGeneration(G::SaveToGallery{}));
        if (!state.settings.offlineModeEnabled) {
            sends.append(sendToSettings(S::CheckForModelUpdates{state.generation.selectedModel}));
        }
        return sends;
    }

    Effect onGeneration(const G::SaveToGalleryCompleted& action) const {
        if (!action.result.ok()) return {};
        return sendToGallery(GalleryFeature::LoadInitialPage{});
    }

    Effect onGeneration(const G::ManageStylesTapped&) const {
        // The styles are managed in the settings' Advanced tab.
        state.selectedPanel = Panel::settings;
        state.settings.selectedTab = SettingsFeature::SettingsTab::models;
        return {};
    }

    template <class Other>
    Effect onGeneration(const Other&) const {
        return {};
    }

    // Gallery.

    /// "Use Prompt": the stored image's settings, as stored, on the generation form.
    /// The stored default model and the base-model adjustment are left alone. The
    /// image was made from its prompt and settings alone: a guide image or an
    /// inpainting set-up still on the form is put away, so what runs is what made it.
    Effect useForRegeneration(const GalleryItem& item) const {
        G::State& generation = state.generation;
        generation.prompt = item.prompt;
        generation.negativePrompt = item.negativePrompt.value_or("");
        writeSize(generation, item.width, item.height);
        generation.steps = item.steps;
        generation.guidanceScale = item.guidanceScale;
        generation.selectedModel = item.modelVariant;
        if (item.seed) generation.seed = std::to_string(*item.seed);
        state.selectedPanel = Panel::generation;
        Effect sends;
        if (generation.guideImage || generation.isProcessingGuideImage) {
            sends.append(sendToGeneration(G::ClearGuideImage{}));
        }
        if (generation.isInpaintingEnabled || generation.inpaintSourceImage || generation.isProcessingInpaintSource) {
            sends.append(sendToGeneration(G::ToggleInpainting{false}));
        }
        return sends;
    }

    // Settings.

    Effect onSettings(const S::OfflineModeChanged& action) const {
        state.generation.offlineModeEnabled = action.value;
        return {};
    }

    Effect onSettings(const S::EnablePromptEnhancementChanged& action) const {
        state.generation.promptEnhancementEnabled = action.value;
        if (!action.value) state.generation.enhancePrompt = false;
        return {};
    }

    Effect onSettings(const S::ControlNetRepo8bitChanged& action) const {
        state.generation.controlNetRepo8bit = action.text;
        return {};
    }

    Effect onSettings(const S::ControlNetFile8bitChanged& action) const {
        state.generation.controlNetFile8bit = action.text;
        return {};
    }

    Effect onSettings(const S::ControlNetRepoFullChanged& action) const {
        state.generation.controlNetRepoFull = action.text;
        return {};
    }

    Effect onSettings(const S::ControlNetFileFullChanged& action) const {
        state.generation.controlNetFileFull = action.text;
        return {};
    }

    Effect onSettings(const S::ResetControlNetDefaults&) const {
        G::State& generation = state.generation;
        generation.controlNetRepo8bit = ControlImageConfig::quantized8bitControlnetWeights;
        generation.controlNetFile8bit = ControlImageConfig::quantized8bitControlnetWeightsFile;
        generation.controlNetRepoFull = ControlImageConfig::defaultControlnetWeights;
        generation.controlNetFileFull = ControlImageConfig::defaultControlnetWeightsFile;
        return {};
    }

    Effect onSettings(const S::ResetDefaults&) const {
        // The settings switched offline mode and prompt enhancement off; the form
        // follows. Its model, size and steps stay as they are.
        state.generation.offlineModeEnabled = false;
        state.generation.promptEnhancementEnabled = false;
        state.generation.enhancePrompt = false;
        return {};
    }

    Effect onSettings(const S::CatalogFileChanged& action) const {
        return sendToGeneration(G::LoraCatalogUpdated{action.catalog});
    }

    Effect onSettings(const S::LoRASaved& action) const {
        return sendToGeneration(G::LoraCatalogUpdated{action.catalog});
    }

    /// The settings have just read their stored values; the generation form takes
    /// them over (before the image count that the load asks for arrives).
    Effect onSettings(const S::LoadSettings&) const {
        const S::State& settings = state.settings;
        G::State& generation = state.generation;
        generation.selectedModel = settings.defaultModel;
        writeSize(generation, settings.defaultWidth, settings.defaultHeight);
        generation.steps = settings.defaultSteps;
        if (settings.defaultModel.isBase()) {
            generation.steps = 50;
            generation.guidanceScale = 4.0f;
        } else {
            generation.guidanceScale = 0.0f;
        }
        generation.offlineModeEnabled = settings.offlineModeEnabled;
        generation.promptEnhancementEnabled = settings.enablePromptEnhancement;
        generation.controlNetRepo8bit = settings.controlNetRepo8bit;
        generation.controlNetFile8bit = settings.controlNetFile8bit;
        generation.controlNetRepoFull = settings.controlNetRepoFull;
        generation.controlNetFileFull = settings.controlNetFileFull;
        return {};
    }

    Effect onSettings(const S::GalleryClearCompleted&) const {
        state.generation.savedImageId.reset();
        return sendToGallery(GalleryFeature::LoadInitialPage{});
    }

    template <class Other>
    Effect onSettings(const Other&) const {
        return {};
    }
};

AppFeature AppFeature::live() {
    return AppFeature{
        .dependencies = {.userDefaults = UserDefaultsClient::live(),
                         .loraCatalogService = LoRACatalogServiceClient::live()},
        .generation = GenerationFeature{GenerationFeature::Dependencies::live()},
        .gallery = GalleryFeature::live(),
        .settings = SettingsFeature{SettingsFeature::Dependencies::live()},
    };
}

kit::store::Effect<AppFeature::Action> AppFeature::reduce(State& state, const Action& action) const {
    Effect effects;
    if (const auto* child = std::get_if<Generation>(&action)) {
        effects.append(wrapped<Generation>(generation.reduce(state.generation, child->action)));
    } else if (const auto* child = std::get_if<Gallery>(&action)) {
        effects.append(wrapped<Gallery>(gallery.reduce(state.gallery, child->action)));
    } else if (const auto* child = std::get_if<Settings>(&action)) {
        effects.append(wrapped<Settings>(settings.reduce(state.settings, child->action)));
    }
    effects.append(std::visit(Rules{*this, state}, action));
    return effects;
}

// Panels.

const std::array<AppFeature::Panel, 3> AppFeature::Panel::allCases = {generation, gallery, settings};

std::optional<AppFeature::Panel> AppFeature::Panel::fromRawValue(std::string_view rawValue) {
    for (Panel panel : allCases) {
        if (panel.rawValue() == rawValue) return panel;
    }
    return std::nullopt;
}

std::string AppFeature::Panel::rawValue() const {
    switch (value_) {
        case generation: return "Generation";
        case gallery: return "Gallery";
        case settings: return "Settings";
    }
    return {};
}

// Texts for test failures.

namespace {

/// Every line of `part`'s text, prefixed with `name` and a dot.
template <class Part>
void printPart(std::ostream& os, const char* name, const Part& part) {
    std::ostringstream text;
    text << part;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) os << name << "." << line << "\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, AppFeature::Panel panel) { return os << panel.rawValue(); }

std::ostream& operator<<(std::ostream& os, const AppFeature::State& state) {
    os << "selectedPanel: " << state.selectedPanel << "\n";
    printPart(os, "generation", state.generation);
    printPart(os, "gallery", state.gallery);
    printPart(os, "settings", state.settings);
    os << "showOnboarding: " << state.showOnboarding << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const AppFeature::PanelSelected& action) {
    return os << "panelSelected(" << action.panel << ")";
}

std::ostream& operator<<(std::ostream& os, const AppFeature::Generation& action) {
    return os << "generation(" << kit::store::describe(action.action) << ")";
}

std::ostream& operator<<(std::ostream& os, const AppFeature::Gallery& action) {
    return os << "gallery(" << kit::store::describe(action.action) << ")";
}

std::ostream& operator<<(std::ostream& os, const AppFeature::Settings& action) {
    return os << "settings(" << kit::store::describe(action.action) << ")";
}

std::ostream& operator<<(std::ostream& os, const AppFeature::DismissOnboarding& action) {
    return os << "dismissOnboarding(" << (action.selectedModel ? action.selectedModel->rawValue() : "none") << ")";
}

}  // namespace quorvane
