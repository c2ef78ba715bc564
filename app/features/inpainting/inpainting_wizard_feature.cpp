#include "app/features/inpainting/inpainting_wizard_feature.h"

#include "app/features/state_text.h"

namespace quorvane {

kit::store::Effect<InpaintingWizardFeature::Action> InpaintingWizardFeature::reduce(State&, const Action&) const {
    // The wizard changes nothing for its close button and its hand-over: the
    // generation feature, which presents it, acts on both.
    return {};
}

std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::WizardStep step) {
    using WizardStep = InpaintingWizardFeature::State::WizardStep;
    switch (step) {
        case WizardStep::sourceImage: return os << "sourceImage";
        case WizardStep::paintMask: return os << "paintMask";
        case WizardStep::generate: return os << "generate";
    }
    return os << "?";
}

std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::State& state) {
    namespace t = state_text;
    os << "currentStep: " << state.currentStep << "\n";
    os << "sourceImage: " << t::image(state.sourceImage) << "\n";
    os << "sourceImageCG: " << t::image(state.sourceImageCG) << "\n";
    os << "sourceImageURL: " << t::path(state.sourceImageURL) << "\n";
    os << "isProcessingSource: " << state.isProcessingSource << "\n";
    os << "sourceOriginalSize: " << t::size(state.sourceOriginalSize) << "\n";
    os << "sourceProcessedSize: " << t::size(state.sourceProcessedSize) << "\n";
    os << "sourceWasResized: " << state.sourceWasResized << "\n";
    os << "maskImageCG: " << t::image(state.maskImageCG) << "\n";
    os << "maskDisplayImage: " << t::image(state.maskDisplayImage) << "\n";
    os << "brushSize: " << state.brushSize << "\n";
    os << "currentTool: " << (state.currentTool == InpaintingWizardFeature::State::MaskTool::brush ? "brush" : "eraser")
       << "\n";
    os << "undoStack: " << t::images(state.undoStack) << "\n";
    os << "redoStack: " << t::images(state.redoStack) << "\n";
    os << "isLoupeEnabled: " << state.isLoupeEnabled << "\n";
    os << "loupeMagnification: " << state.loupeMagnification << "\n";
    os << "prompt: " << t::text(state.prompt) << "\n";
    return os;
}

}  // namespace quorvane
