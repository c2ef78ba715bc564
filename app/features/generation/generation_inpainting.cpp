// Inpainting set-up: the source image, the mask, the mode, and the inpainting
// wizard's hand-over.

#include <algorithm>

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

Effect GenerationFeature::MainStep::operator()(const MaskBrushSizeChanged& action) {
    state.maskBrushSize = std::clamp(action.size, 5.0, 200.0);
    return {};
}

// Not handled yet: these change nothing and start nothing.

Effect GenerationFeature::MainStep::operator()(const ToggleInpainting&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const BrowseInpaintSource&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintSourceDropped&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintSourceSet&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintSourceProcessingCompleted&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ClearInpaintSource&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ToggleMaskPainting&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const MaskUpdated&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ClearMask&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InvertMask&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintingModeSelected&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ShowInpaintingWizard&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintingWizard&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const InpaintingWizardCompleted&) { return {}; }

}  // namespace quorvane
