// Inpainting set-up: the source image, the mask, the mode, and the inpainting
// wizard's hand-over.

#include <algorithm>

#include "app/features/generation/generation_main_step.h"
#include "app/features/generation/mask_helpers.h"
#include "core/utils/picture_file.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;
using Sender = kit::store::Sender<GenerationFeature::Action>;
using WizardState = InpaintingWizardFeature::State;

namespace {

/// The image to show for a bitmap: the same shared image, one point per pixel.
SendableNSImage displayed(const SendableCGImage& bitmap) { return SendableNSImage(bitmap.image()); }

}  // namespace

// Switching on changes nothing else; switching off drops the source and the mask.
Effect GenerationFeature::MainStep::operator()(const ToggleInpainting& action) {
    state.isInpaintingEnabled = action.isOn;
    if (!action.isOn) return Effect::send(ClearInpaintSource{});
    return {};
}

// Choosing a source directly.

Effect GenerationFeature::MainStep::operator()(const BrowseInpaintSource&) {
    return Effect::run([panel = feature.dependencies.openPanel](const Sender& send) {
        if (auto url = panel.selectImageFile(OpenPanelClient::ImageUse::edit)) send(InpaintSourceDropped{*url});
    });
}

// The old source stays shown until the new one arrives; a second source chosen
// meanwhile replaces the first run, whose picture and mask size would otherwise
// land over the later source's whenever it finished last.
Effect GenerationFeature::MainStep::operator()(const InpaintSourceDropped& action) {
    state.isInpaintingEnabled = true;
    state.isProcessingInpaintSource = true;
    state.maskImage.reset();
    state.maskImageCG.reset();
    return Effect::run(
               [preprocessing = feature.dependencies.imagePreprocessingService, url = action.url](const Sender& send) {
                   if (auto picture = readPictureFile(url)) send(InpaintSourceSet{SendableNSImage(*picture), url});
                   InpaintSourceProcessingCompleted completed;
                   try {
                       ImagePreprocessingService::InpaintSourceResult result = preprocessing.processInpaintSource(url);
                       completed = {SendableCGImage(std::move(result.processedImage)), result.originalSize,
                                    result.processedSize, result.wasResized};
                   } catch (const std::exception&) {
                       // A source that cannot be prepared reports nothing but its absence.
                   }
                   send(std::move(completed));
               },
               [](const kit::Failure&) { return Action{InpaintSourceProcessingCompleted{}}; })
        .cancellable(CancelID::inpaintingPreprocessing, /*cancelInFlight=*/true);
}

Effect GenerationFeature::MainStep::operator()(const InpaintSourceSet& action) {
    state.inpaintSourceImage = action.image;
    state.inpaintSourceImageURL = action.url;
    return {};
}

// A new source starts with a blank mask of its processed size; there is nothing to
// show for it until the mask is painted.
Effect GenerationFeature::MainStep::operator()(const InpaintSourceProcessingCompleted& action) {
    state.isProcessingInpaintSource = false;
    state.inpaintSourceImageCG = action.image;
    state.inpaintSourceOriginalSize = action.originalSize;
    state.inpaintSourceProcessedSize = action.processedSize;
    state.inpaintSourceWasResized = action.wasResized;
    if (action.processedSize) state.maskImageCG = blankMask(*action.processedSize);
    return {};
}

// Inpainting stays switched on or off, in its mode.
Effect GenerationFeature::MainStep::operator()(const ClearInpaintSource&) {
    state.inpaintSourceImage.reset();
    state.inpaintSourceImageCG.reset();
    state.inpaintSourceImageURL.reset();
    state.maskImage.reset();
    state.maskImageCG.reset();
    state.isProcessingInpaintSource = false;
    state.isPaintingMask = false;
    state.inpaintSourceOriginalSize.reset();
    state.inpaintSourceProcessedSize.reset();
    state.inpaintSourceWasResized = false;
    // A source still being prepared never reports back.
    return Effect::cancel(CancelID::inpaintingPreprocessing);
}

// Mask editing.

Effect GenerationFeature::MainStep::operator()(const ToggleMaskPainting&) {
    state.isPaintingMask = !state.isPaintingMask;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const MaskBrushSizeChanged& action) {
    state.maskBrushSize = std::clamp(action.size, 5.0, 200.0);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const MaskUpdated& action) {
    state.maskImageCG = action.mask;
    state.maskImage = displayed(action.mask);
    return {};
}

// Without a known source size the old mask is kept (there is no size to make a
// blank one of); either way nothing painted is shown any more.
Effect GenerationFeature::MainStep::operator()(const ClearMask&) {
    if (state.inpaintSourceProcessedSize) state.maskImageCG = blankMask(*state.inpaintSourceProcessedSize);
    state.maskImage.reset();
    return {};
}

Effect GenerationFeature::MainStep::operator()(const InvertMask&) {
    if (!state.maskImageCG) return {};
    if (std::optional<QImage> inverted = invertCGImage(state.maskImageCG->image())) {
        state.maskImageCG = SendableCGImage(std::move(*inverted));
        state.maskImage = displayed(*state.maskImageCG);
    }
    return {};
}

Effect GenerationFeature::MainStep::operator()(const InpaintingModeSelected& action) {
    state.inpaintingMode = action.mode;
    return {};
}

// The wizard.

// A complete source (picture and bitmap) opens the wizard at its mask page with
// that source and mask; otherwise it starts empty at its first page. The source's
// file and the prompt are never handed to the wizard.
Effect GenerationFeature::MainStep::operator()(const ShowInpaintingWizard&) {
    WizardState wizard;
    if (state.inpaintSourceImage && state.inpaintSourceImageCG) {
        wizard.sourceImage = state.inpaintSourceImage;
        wizard.sourceImageCG = state.inpaintSourceImageCG;
        wizard.sourceProcessedSize = state.inpaintSourceProcessedSize;
        wizard.sourceOriginalSize = state.inpaintSourceOriginalSize;
        wizard.sourceWasResized = state.inpaintSourceWasResized;
        if (state.maskImageCG) {
            wizard.maskImageCG = state.maskImageCG;
            wizard.maskDisplayImage = state.maskImage;
        }
        wizard.currentStep = WizardState::WizardStep::paintMask;
    }
    state.inpaintingWizard = std::move(wizard);
    return {};
}

// Runs after the wizard's own reducer. Its hand-over becomes this feature's own
// action; its close button closes it (which also ends its running effects). The
// presentation's own dismissal is removed by the presentation step.
Effect GenerationFeature::MainStep::operator()(const InpaintingWizard& action) {
    if (!action.action.action) return {};
    const InpaintingWizardFeature::Action& wizardAction = *action.action.action;
    if (const auto* transfer = std::get_if<InpaintingWizardFeature::TransferToGeneration>(&wizardAction)) {
        return Effect::send(InpaintingWizardCompleted{transfer->sourceImage, transfer->mask, transfer->prompt});
    }
    if (std::holds_alternative<InpaintingWizardFeature::Dismiss>(wizardAction)) state.inpaintingWizard.dismiss();
    return {};
}

// The wizard's mask is already two-level. The source's original size, resize flag
// and file stay as they were; the guide steers only when it was processed. An empty
// handed-over prompt leaves the one already typed here: the wizard edits none, so
// replacing it would throw the user's words away.
Effect GenerationFeature::MainStep::operator()(const InpaintingWizardCompleted& action) {
    state.inpaintingWizard.dismiss();
    state.isInpaintingEnabled = true;
    state.inpaintSourceImageCG = action.sourceImage;
    state.maskImageCG = action.mask;
    state.inpaintSourceImage = displayed(action.sourceImage);
    state.maskImage = displayed(action.mask);
    state.inpaintSourceProcessedSize = QSizeF(action.sourceImage.image().size());
    state.inpaintingMode = state.guideImage && !state.processedGuideCGImages.empty()
                               ? InpaintingMode::controlGuidedInpainting
                               : InpaintingMode::pureInpainting;
    if (!action.prompt.empty()) state.prompt = action.prompt;
    return {};
}

}  // namespace quorvane
