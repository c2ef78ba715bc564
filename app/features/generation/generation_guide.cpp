// The guide image: choosing it, its processed versions, mode and strength.

#include <algorithm>

#include "app/features/generation/generation_main_step.h"
#include "core/services/image_preprocessing_service.h"
#include "core/services/z_image_service.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;
using Sender = kit::store::Sender<GenerationFeature::Action>;

namespace {

constexpr float defaultGuideStrength = 0.75f;

}  // namespace

Effect GenerationFeature::MainStep::operator()(const BrowseGuideImage&) {
    return Effect::run([panel = feature.dependencies.openPanel](const Sender& send) {
        if (auto url = panel.selectImageFile(OpenPanelClient::ImageUse::guide)) send(GuideImageDropped{*url});
    });
}

// The tiles empty at once; the picture and the sizes of an earlier guide stay
// until the new ones arrive. A second drop replaces a run still in flight, so a
// slower earlier picture can never land over the later one (its tiles would steer
// the request while the later picture is shown); clearing the guide cancels too.
Effect GenerationFeature::MainStep::operator()(const GuideImageDropped& action) {
    state.isProcessingGuideImage = true;
    state.processedGuideImages.clear();
    state.processedGuideCGImages.clear();
    state.selectedGuideMode = GuideImageMode::original;
    return Effect::run(
               [preprocessing = feature.dependencies.imagePreprocessingService, url = action.url](const Sender& send) {
                   // Shown before preprocessing ends; a file that is no picture shows nothing.
                   if (auto picture = ImagePreprocessingService::readPreviewPicture(
                           url, static_cast<int>(ZImageService::maximumDimension)))
                       send(GuideImageSet{SendableNSImage(*picture), url});
                   send(GuideImageProcessingCompleted{
                       kit::Result<ImagePreprocessingService::PreprocessingResult>::capture(
                           [&] { return preprocessing.processAllModes(url); })});
               },
               [](const kit::Failure& failure) { return Action{GuideImageProcessingCompleted{failure}}; })
        .cancellable(CancelID::preprocessing, /*cancelInFlight=*/true);
}

Effect GenerationFeature::MainStep::operator()(const GuideImageSet& action) {
    state.guideImage = action.image;
    state.guideImageURL = action.url;
    return {};
}

// A failure only ends the processing state: no tiles, so no guide goes with a
// request, and no message. A mode that could not be made is simply absent.
Effect GenerationFeature::MainStep::operator()(const GuideImageProcessingCompleted& action) {
    state.isProcessingGuideImage = false;
    if (!action.result.ok()) return {};
    const ImagePreprocessingService::PreprocessingResult& result = action.result.value();
    state.guideImageOriginalSize = result.originalSize;
    state.guideImageProcessedSize = result.processedSize;
    state.guideImageWasResized = result.wasResized;
    for (const auto& [mode, image] : result.images) {
        // One shared image serves as bitmap and as tile; it is shown at one point per pixel.
        state.processedGuideCGImages.insert_or_assign(mode, SendableCGImage(image));
        state.processedGuideImages.insert_or_assign(mode, SendableNSImage(image));
    }
    if (state.isInpaintingEnabled) state.inpaintingMode = InpaintingMode::controlGuidedInpainting;
    return {};
}

// Only a mode with a processed image can be chosen (its tile is disabled otherwise),
// so a chosen mode never leaves the request without its guide.
Effect GenerationFeature::MainStep::operator()(const GuideModeSelected& action) {
    if (state.processedGuideImages.count(action.mode) != 0) state.selectedGuideMode = action.mode;
    return {};
}

Effect GenerationFeature::MainStep::operator()(const GuideStrengthChanged& action) {
    state.guideStrength = std::clamp(action.strength, 0.5f, 0.85f);
    return {};
}

Effect GenerationFeature::MainStep::operator()(const ClearGuideImage&) {
    state.guideImage.reset();
    state.guideImageURL.reset();
    state.guideStrength = defaultGuideStrength;
    state.selectedGuideMode = GuideImageMode::original;
    state.processedGuideImages.clear();
    state.processedGuideCGImages.clear();
    state.isProcessingGuideImage = false;
    state.guideImageOriginalSize.reset();
    state.guideImageProcessedSize.reset();
    state.guideImageWasResized = false;
    if (state.isInpaintingEnabled) state.inpaintingMode = InpaintingMode::pureInpainting;
    // Whatever a run still in flight would send is dropped.
    return Effect::cancel(CancelID::preprocessing);
}

}  // namespace quorvane
