/*
 * Gives one dispatched action access to the feature and the live state. A handler changes the
 * state at once and returns an effect: an empty one when nothing is left to do, otherwise work
 * whose outcome can come back as a further action. Generate thus goes through GenerateTapped,
 * possibly a file check that sends GenerateTapped again, then progress reports and
 * GenerationCompleted. Flags raised in the state before the effect is returned keep a second run
 * or save from starting meanwhile.
 */
#pragma once
// The main step of the generation reducer, private to the feature: one handler
// per action, each defined in the file of its topic. `std::visit` picks the
// handler, so an action without one does not compile.

#include "app/features/generation/generation_feature.h"

namespace quorvane {

// An aggregate of two references, so initialisers go in declaration order: feature, then state. It
// keeps nothing of its own; what has to outlast one action goes into State.
struct GenerationFeature::MainStep {
    using Effect = kit::store::Effect<Action>;

    // The request and saving handlers copy the service functions they need out of `dependencies`
    // into the effect's lambda. Capturing `this` instead would tie work that finishes later to the
    // lifetime of this object.
    const GenerationFeature& feature;
    State& state;

    // Form controls (generation_form_controls.cpp).
    Effect operator()(const kit::store::BindingAction<State>& action);
    Effect operator()(const PromptChanged& action);
    Effect operator()(const NegativePromptChanged& action);
    Effect operator()(const WidthChanged& action);
    Effect operator()(const HeightChanged& action);
    Effect operator()(const StepsChanged& action);
    Effect operator()(const GuidanceScaleChanged& action);
    Effect operator()(const SeedChanged& action);
    Effect operator()(const PresetSelected& action);
    Effect operator()(const ModelSelected& action);
    Effect operator()(const BaseModelToggled& action);
    Effect operator()(const ToggleAdvancedSettings& action);
    Effect operator()(const ClearPrompt& action);
    Effect operator()(const RandomizeSeed& action);
    Effect operator()(const SetOfflineModeEnabled& action);
    Effect operator()(const SetPromptEnhancementEnabled& action);
    Effect operator()(const EnhancePromptToggled& action);
    Effect operator()(const EnhanceMaxTokensChanged& action);
    Effect operator()(const EnhancedPromptReceived& action);
    Effect operator()(const SetControlNetSettings& action);

    // Styles (generation_styles.cpp).
    Effect operator()(const LoadLoraCatalog& action);
    Effect operator()(const LoraCatalogLoaded& action);
    Effect operator()(const LoraCatalogUpdated& action);
    Effect operator()(const LoraSelected& action);
    Effect operator()(const LoraScaleChanged& action);
    Effect operator()(const ClearLora& action);
    // Sent by the file check that GenerateTapped starts; `loraFileValidated` is already true by
    // then and no run has begun.
    Effect operator()(const LocalLoRAFileMissing& action);
    Effect operator()(const AddStyleFromFileTapped& action);
    Effect operator()(const StyleFileSelected& action);
    Effect operator()(const StyleImportCompleted& action);
    Effect operator()(const DuplicateStyleFound& action);
    Effect operator()(const ShowStyleImportSheet& action);
    Effect operator()(const StyleImportSheetDismissed& action);
    Effect operator()(const StyleImportConfirmed& action);
    Effect operator()(const ManageStylesTapped& action);

    // Guide image (generation_guide.cpp).
    Effect operator()(const BrowseGuideImage& action);
    Effect operator()(const GuideImageDropped& action);
    Effect operator()(const GuideImageSet& action);
    Effect operator()(const GuideStrengthChanged& action);
    Effect operator()(const GuideModeSelected& action);
    Effect operator()(const GuideImageProcessingCompleted& action);
    Effect operator()(const ClearGuideImage& action);

    // Inpainting set-up (generation_inpainting.cpp).
    Effect operator()(const ToggleInpainting& action);
    Effect operator()(const BrowseInpaintSource& action);
    Effect operator()(const InpaintSourceDropped& action);
    Effect operator()(const InpaintSourceSet& action);
    Effect operator()(const InpaintSourceProcessingCompleted& action);
    Effect operator()(const ClearInpaintSource& action);
    Effect operator()(const ToggleMaskPainting& action);
    Effect operator()(const MaskBrushSizeChanged& action);
    Effect operator()(const MaskUpdated& action);
    Effect operator()(const ClearMask& action);
    Effect operator()(const InvertMask& action);
    Effect operator()(const InpaintingModeSelected& action);
    Effect operator()(const ShowInpaintingWizard& action);
    Effect operator()(const InpaintingWizard& action);
    Effect operator()(const InpaintingWizardCompleted& action);

    // The generation request (generation_request.cpp).
    Effect operator()(const GenerateTapped& action);
    Effect operator()(const CancelGeneration& action);
    // Carries no run number, unlike the progress reports, so it relies on the result of a
    // cancelled effect being dropped.
    Effect operator()(const GenerationCompleted& action);
    // After run 3 is cancelled its reports still pass, as the state's number is still 3; the next
    // Generate makes it 4 and they are ignored.
    Effect operator()(const GenerationProgressUpdated& action);
    Effect operator()(const DismissError& action);

    // Saving and export (generation_saving.cpp).
    Effect operator()(const SaveToGallery& action);
    // Records the id of the image that was stored, not of the one shown now, so an image that
    // arrived during the save can still be saved.
    Effect operator()(const SaveToGalleryCompleted& action);
    Effect operator()(const CopyToClipboard& action);
    Effect operator()(const ExportImage& action);
    Effect operator()(const ClearCurrentImage& action);
};

}  // namespace quorvane
