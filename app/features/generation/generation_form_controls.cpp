// The form controls of the generation screen: prompt, size, steps, guidance,
// seed, model, the base-model switch, the mirrored settings and prompt
// enhancement. Every value is limited here, not in the views.

#include <algorithm>
#include <random>

#include "app/features/generation/generation_main_step.h"
#include "core/services/z_image_service.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

namespace {

constexpr std::int64_t minimumSide = ModelDefaults::minimumSide;
/// The largest side the generation service makes: a larger one is refused as it is typed, not at Generate.
constexpr std::int64_t maximumSide = ZImageService::maximumDimension;

}  // namespace

Effect GenerationFeature::MainStep::operator()(const kit::store::BindingAction<State>&) {
    return {};  // the binding step has written the field already
}

Effect GenerationFeature::MainStep::operator()(const PromptChanged& action) {
    state.prompt = action.prompt;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const NegativePromptChanged& action) {
    state.negativePrompt = action.negativePrompt;
    return {};
}

// A typed size is kept within what the generation service makes.
Effect GenerationFeature::MainStep::operator()(const WidthChanged& action) {
    state.width = std::clamp(action.width, minimumSide, maximumSide);
    state.selectedPreset = DimensionPreset::custom;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const HeightChanged& action) {
    state.height = std::clamp(action.height, minimumSide, maximumSide);
    state.selectedPreset = DimensionPreset::custom;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const StepsChanged& action) {
    state.steps = std::clamp<std::int64_t>(action.steps, 1, ModelDefaults::maximumSteps);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const GuidanceScaleChanged& action) {
    state.guidanceScale = std::clamp(action.guidanceScale, 0.0f, 20.0f);
    return {};
}

// Text that is no seed is refused as it is entered, rather than quietly giving a
// random image at Generate.
Effect GenerationFeature::MainStep::operator()(const SeedChanged& action) {
    if (State::isSeedText(action.seed)) state.seed = action.seed;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const PresetSelected& action) {
    state.selectedPreset = action.preset;
    if (action.preset != DimensionPreset::custom) {
        state.width = action.preset.width();
        state.height = action.preset.height();
    }
    return {};
}

Effect GenerationFeature::MainStep::operator()(const ModelSelected& action) {
    state.selectedModel = action.model;
    return {};
}

// Switching on remembers the Turbo model's settings (not those of a base model
// already selected) and always picks the 8-bit base model; switching off puts the
// remembered ones back. Either way the model choice is announced, so the root
// stores it as the default model.
Effect GenerationFeature::MainStep::operator()(const BaseModelToggled& action) {
    if (action.isOn) {
        if (!state.selectedModel.isBase()) {
            state.lastNonBaseModel = state.selectedModel;
            state.lastNonBaseSteps = state.steps;
            state.lastNonBaseGuidanceScale = state.guidanceScale;
        }
        state.selectedModel = ModelVariant::baseQuantized8bit;
        state.steps = 50;
        state.guidanceScale = 4.0f;
    } else {
        state.selectedModel = state.lastNonBaseModel;
        state.steps = state.lastNonBaseSteps;
        state.guidanceScale = state.lastNonBaseGuidanceScale;
    }
    return Effect::send(ModelSelected{state.selectedModel});
}

Effect GenerationFeature::MainStep::operator()(const ToggleAdvancedSettings&) {
    state.showAdvancedSettings = !state.showAdvancedSettings;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const ClearPrompt&) {
    state.prompt.clear();
    state.negativePrompt.clear();
    return {};
}

Effect GenerationFeature::MainStep::operator()(const RandomizeSeed&) {
    // Eight bytes from the system's random source, so every 64-bit value can come.
    std::random_device source;
    const std::uint64_t high = source();
    const std::uint64_t low = source();
    static_assert(sizeof(std::random_device::result_type) == 4);
    state.seed = std::to_string((high << 32) | low);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const SetOfflineModeEnabled& action) {
    state.offlineModeEnabled = action.isEnabled;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const SetPromptEnhancementEnabled& action) {
    state.promptEnhancementEnabled = action.isEnabled;
    if (!action.isEnabled) state.enhancePrompt = false;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const EnhancePromptToggled& action) {
    state.enhancePrompt = action.isOn;
    if (!action.isOn) state.enhancedPromptPreview.reset();
    return {};
}

Effect GenerationFeature::MainStep::operator()(const EnhanceMaxTokensChanged& action) {
    state.enhanceMaxTokens = std::clamp<std::int64_t>(action.maxTokens, 64, 1024);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const EnhancedPromptReceived& action) {
    state.enhancedPromptPreview = action.prompt;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const SetControlNetSettings& action) {
    state.controlNetRepo8bit = action.repo8bit;
    state.controlNetFile8bit = action.file8bit;
    state.controlNetRepoFull = action.repoFull;
    state.controlNetFileFull = action.fileFull;
    return {};
}

}  // namespace quorvane
