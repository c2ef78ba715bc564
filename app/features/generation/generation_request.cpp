// The generation request: from the Generate action to the finished image or the
// error on the screen.

#include "app/features/generation/generation_request.h"

#include <algorithm>

#include <QString>
#include <QTextBoundaryFinder>

#include "app/features/generation/generation_main_step.h"
#include "app/features/generation/mask_helpers.h"
#include "core/models/generation_progress_info.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;
using Sender = kit::store::Sender<GenerationFeature::Action>;

namespace {

constexpr std::size_t promptHistoryLimit = 20;

std::int64_t graphemeCount(const std::string& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, QString::fromStdString(text));
    std::int64_t count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

bool isFullPrecision(ModelVariant model) { return model == ModelVariant::full || model == ModelVariant::baseFull; }

/// The control-network weights for the model's precision as the settings give
/// them. An empty repository means the built-in weights (the service's loader
/// cannot open an empty name); an empty file inside a named repository means
/// none given.
std::pair<std::string, std::optional<std::string>> controlNetWeights(const GenerationFeature::State& state) {
    const bool full = isFullPrecision(state.selectedModel);
    const std::string& repository = full ? state.controlNetRepoFull : state.controlNetRepo8bit;
    const std::string& file = full ? state.controlNetFileFull : state.controlNetFile8bit;
    if (repository.empty()) return ControlImageConfig::controlnetConfig(state.selectedModel);
    return {repository, file.empty() ? std::nullopt : std::optional<std::string>(file)};
}

/// Whether a guide image goes with the request (with inpainting on, only for control-guided inpainting).
bool guideApplies(const GenerationFeature::State& state) {
    return !state.isInpaintingEnabled ||
           state.inpaintingMode == GenerationFeature::InpaintingMode::controlGuidedInpainting;
}

std::optional<ControlImageConfig> controlImageConfig(const GenerationFeature::State& state) {
    if (!guideApplies(state)) return std::nullopt;
    const auto guide = state.processedGuideCGImages.find(state.selectedGuideMode);
    // A guide still being processed has no entry yet and sends nothing.
    if (guide == state.processedGuideCGImages.end()) return std::nullopt;
    auto [weights, weightsFile] = controlNetWeights(state);
    return ControlImageConfig(guide->second.image(), state.guideStrength, std::move(weights), std::move(weightsFile),
                              state.selectedGuideMode, state.guideImageOriginalSize, state.guideImageProcessedSize);
}

std::optional<InpaintingConfig> inpaintingConfig(const GenerationFeature::State& state) {
    if (!state.isInpaintingEnabled || !state.inpaintSourceImageCG || !state.maskImageCG) return std::nullopt;
    const QImage& painted = state.maskImageCG->image();
    return InpaintingConfig(state.inpaintSourceImageCG->image(), binarizeMask(painted).value_or(painted),
                            state.inpaintSourceOriginalSize, state.inpaintSourceProcessedSize);
}

/// Why the guide image on the form cannot go with a Turbo request, or nothing when
/// it can (or when there is none). A run is never started without it unannounced.
std::optional<std::string> missingGuideMessage(const GenerationFeature::State& state) {
    // A picture chosen but not yet read counts: it shows once read, and once
    // prepared it steers inpainting too.
    const bool hasGuide = state.guideImage || state.isProcessingGuideImage;
    const bool applies = guideApplies(state) || (state.isProcessingGuideImage && state.isInpaintingEnabled);
    if (state.selectedModel.isBase() || !hasGuide || !applies) return std::nullopt;
    if (state.processedGuideCGImages.count(state.selectedGuideMode) != 0) return std::nullopt;
    if (state.isProcessingGuideImage) return "The guide image is still being prepared. Try again in a moment.";
    if (state.processedGuideCGImages.empty()) {
        return "The guide image could not be prepared. Clear it or choose another image.";
    }
    return "The guide image has no \u201c" + state.selectedGuideMode.displayName() +
           "\u201d version. Choose another mode or clear the guide image.";
}

/// Why the picture set up for inpainting cannot be edited, or nothing when it can:
/// the result takes the picture's size, and the service makes no side below 64
/// pixels, which the form's size (not the picture's) would leave unexplained.
std::optional<std::string> smallPictureMessage(const GenerationFeature::State& state) {
    const auto pictureSize = inpaintingResultSize(state);
    if (!pictureSize) return std::nullopt;
    const QSize size = *pictureSize;
    if (size.width() >= ModelDefaults::minimumSide && size.height() >= ModelDefaults::minimumSide) return std::nullopt;
    return "The picture to edit is " + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
           " pixels; inpainting needs at least " + std::to_string(ModelDefaults::minimumSide) +
           " pixels on each side. Choose a larger picture.";
}

/// A mask with nothing painted: the request would give the picture back unchanged.
std::optional<std::string> emptyMaskMessage(const GenerationFeature::State& state) {
    if (!inpaintingResultSize(state) || !marksNothing(state.maskImageCG->image())) return std::nullopt;
    return "Nothing is painted on the picture to edit. Choose Edit in the Inpaint section and paint the area to "
           "change.";
}

GenerationFeature::GenerationProgressUpdated progressAction(const GenerationProgressInfo& report,
                                                            std::int64_t runNumber) {
    return {
        .stage = report.stage,
        .step = report.stepIndex,
        .total = report.totalSteps,
        .progress = report.fractionCompleted,
        .downloadedBytes = report.downloadedBytes.value_or(0),
        .totalBytes = report.totalBytes.value_or(0),
        .enhancedPrompt = report.enhancedPrompt,
        .runNumber = runNumber,
    };
}

}  // namespace

std::int64_t maxSequenceLength(const std::string& prompt) {
    const std::int64_t tokens = graphemeCount(prompt) / 4;
    if (tokens <= 450) return 512;
    if (tokens <= 900) return 1024;
    if (tokens <= 1800) return 2048;
    return 4096;
}

GenerationParameters generationParameters(const GenerationFeature::State& state) {
    const bool turbo = !state.selectedModel.isBase();
    GenerationParameters parameters{
        .prompt = state.prompt,
        .negativePrompt = state.negativePrompt.empty() ? std::nullopt : std::optional(state.negativePrompt),
        .width = state.width,
        .height = state.height,
        .steps = state.steps,
        .guidanceScale = state.guidanceScale,
        .seed = state.seedValue(),
        .maxSequenceLength = maxSequenceLength(state.prompt),
        .modelVariant = state.selectedModel,
        .enhancePrompt = state.enhancePrompt,
        .enhanceMaxTokens = state.enhanceMaxTokens,
    };
    if (turbo) {
        // A local style's path is resolved inside the style folder; one that leaves
        // it names no style.
        if (state.selectedLora) parameters.loraConfig = LoRAConfig(*state.selectedLora, state.loraScale);
        parameters.controlImageConfig = controlImageConfig(state);
        parameters.inpaintingConfig = inpaintingConfig(state);
        // Inpainting edits the picture itself: the result has the picture's size,
        // not the form's (the pipeline would otherwise stretch it to that size).
        if (const auto pictureSize = inpaintingResultSize(state)) {
            parameters.width = pictureSize->width();
            parameters.height = pictureSize->height();
        }
    }
    return parameters;
}

std::optional<QSize> inpaintingResultSize(const GenerationFeature::State& state) {
    if (state.selectedModel.isBase() || !state.isInpaintingEnabled || !state.inpaintSourceImageCG ||
        !state.maskImageCG)
        return std::nullopt;
    return state.inpaintSourceImageCG->image().size();
}

// An imported style is checked once per request: its file may have been deleted
// since it was chosen. The check sends Generate again when the file is there.
Effect GenerationFeature::MainStep::operator()(const GenerateTapped&) {
    if (!state.canGenerate()) return {};
    for (auto message : {missingGuideMessage(state), smallPictureMessage(state), emptyMaskMessage(state)}) {
        if (!message) continue;
        state.errorMessage = std::move(message);
        return {};
    }
    if (!state.loraFileValidated && state.selectedLora && state.selectedLora->localPath) {
        state.loraFileValidated = true;
        return Effect::run([fileExists = feature.dependencies.localLoRAStorage.fileExists,
                            entry = *state.selectedLora](const Sender& send) {
            if (fileExists(*entry.localPath)) {
                send(GenerateTapped{});
            } else {
                send(LocalLoRAFileMissing{entry});
            }
        });
    }

    // The run starts; the previous image and enhanced prompt stay on screen.
    state.loraFileValidated = false;
    state.isGenerating = true;
    state.generationProgress = 0.0;
    state.generationStage = "Starting...";
    state.generationStep = 0;
    state.generationTotalSteps = state.steps;
    state.downloadedBytes = 0;
    state.totalDownloadBytes = 0;
    state.errorMessage.reset();
    state.didEnhancePromptThisGeneration = false;
    ++state.generationRunNumber;

    // A prompt already in the history keeps its place.
    auto& history = state.promptHistory;
    if (!state.prompt.empty() && std::find(history.begin(), history.end(), state.prompt) == history.end()) {
        history.insert(history.begin(), state.prompt);
        if (history.size() > promptHistoryLimit) history.pop_back();
    }

    // Reports travel detached from the effect, so those the service still makes
    // after Cancel (until the pipeline stops) arrive; the run number keeps them
    // from touching a later run. The cancelled run's own result is dropped.
    return Effect::run([generate = feature.dependencies.zImageService.generate,
                        parameters = generationParameters(state), offlineMode = state.offlineModeEnabled,
                        runNumber = state.generationRunNumber](const Sender& send) {
               const auto report = [send, runNumber](const GenerationProgressInfo& info) {
                   send.sendDetached(progressAction(info, runNumber));
               };
               auto result = kit::Result<GeneratedImage>::capture(
                   [&] { return generate(parameters, offlineMode, report, send.stopToken()); });
               send(GenerationCompleted{std::move(result)});
           })
        .cancellable(CancelID::generation);
}

// Only the run's own mark is cleared; the service learns of the cancellation
// through the effect's stop token and stops at its next step.
Effect GenerationFeature::MainStep::operator()(const CancelGeneration&) {
    state.isGenerating = false;
    return Effect::cancel(CancelID::generation);
}

Effect GenerationFeature::MainStep::operator()(const GenerationCompleted& action) {
    state.isGenerating = false;
    if (action.result.ok()) {
        state.generationProgress = 1.0;
        state.currentImage = action.result.value();
        state.didEnhancePromptThisGeneration = false;
    } else {
        state.errorMessage = action.result.errorDescription();
    }
    return {};
}

// Applied whether or not a run is marked running (a cancelled run still reports
// until it stops), but only for the latest run.
Effect GenerationFeature::MainStep::operator()(const GenerationProgressUpdated& action) {
    if (action.runNumber != state.generationRunNumber) return {};
    state.generationStage = action.stage;
    state.generationStep = action.step;
    state.generationTotalSteps = action.total;
    state.generationProgress = action.progress;
    state.downloadedBytes = action.downloadedBytes;
    state.totalDownloadBytes = action.totalBytes;
    if (action.enhancedPrompt) {
        state.enhancedPromptPreview = action.enhancedPrompt;
        state.didEnhancePromptThisGeneration = true;
    }
    return {};
}

Effect GenerationFeature::MainStep::operator()(const DismissError&) {
    state.errorMessage.reset();
    return {};
}

}  // namespace quorvane
