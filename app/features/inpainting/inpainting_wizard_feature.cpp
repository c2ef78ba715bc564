/*
 * Turns the wizard's actions into state changes and effects, and prints the state as text. An
 * action first goes through the binding step, then to the one handler for its type. A chosen file
 * is prepared in an effect that reports back through further actions: first the picture for
 * display, then the prepared source, whose arrival replaces the mask and empties both history
 * stacks. From then on the current mask, its picture and the undo and redo stacks are changed
 * together by the mask handlers. The last step sends the prepared source, a two-level mask and the
 * prompt out as an action that this reducer itself leaves unanswered.
 */
#include "app/features/inpainting/inpainting_wizard_feature.h"

#include <algorithm>

#include "app/features/generation/mask_helpers.h"
#include "app/features/state_text.h"
#include "core/services/image_preprocessing_service.h"
#include "core/services/z_image_service.h"

namespace quorvane {

namespace {

using Feature = InpaintingWizardFeature;
using State = Feature::State;
using Action = Feature::Action;
using Effect = kit::store::Effect<Action>;
using WizardStep = Feature::WizardStep;

/// The mask as a picture: the same shared pixels, never a copy.
SendableNSImage displayImage(const SendableCGImage& mask) { return SendableNSImage(mask.image()); }

/// Makes `mask` the current mask, shown as it is.
void showMask(State& state, const SendableCGImage& mask) {
    // Set both fields together: the painter's picture and the mask that is handed over must stay
    // the same pixels.
    state.maskImageCG = mask;
    state.maskDisplayImage = displayImage(mask);
}

/// The browse effect: a chosen file takes the road of a dropped one.
Effect browse(const OpenPanelClient& openPanel) {
    // The client is captured by value because the effect outlives the handler that built it. When
    // the panel gives no file nothing is sent, so the current source and mask stay as they were.
    return Effect::run([openPanel](const kit::store::Sender<Action>& send) {
        if (auto url = openPanel.selectImageFile(OpenPanelClient::ImageUse::edit)) send(Feature::SourceImageDropped{*url});
    });
}

/// The preparation effect: the file's picture for display as soon as it is read,
/// then the prepared source (or nothing when preparation fails, silently).
Effect prepareSource(const ImagePreprocessingServiceClient& preprocessing, const std::filesystem::path& url) {
    return Effect::run([preprocessing, url](const kit::store::Sender<Action>& send) {
        if (auto picture =
                ImagePreprocessingService::readPreviewPicture(url, static_cast<int>(ZImageService::maximumDimension)))
            send(Feature::SourceImageSet{SendableNSImage(*picture), url});
        // Starts with everything absent and false, and is assigned only once processing has
        // returned, so a throw leaves exactly the value that means failure.
        Feature::SourceProcessingCompleted completed;
        try {
            const ImagePreprocessingService::InpaintSourceResult result = preprocessing.processInpaintSource(url);
            completed = {SendableCGImage(result.processedImage), result.originalSize, result.processedSize,
                         result.wasResized};
        } catch (...) {
            // The step shows the failure by itself: no prepared source, Next stays off.
        }
        // Stands outside the try so that it is sent after a failure too; this action is what
        // switches `isProcessingSource` off again.
        send(completed);
    });
}

/// One handler per action. Every handler changes the state synchronously and
/// returns the action's effect (most have none).
struct MainStep {
    const Feature& feature;
    // Refers to the store's state for the length of one `reduce` call only. Effects must therefore
    // copy what they need and never capture this struct.
    State& state;

    Effect operator()(const kit::store::BindingAction<State>&) { return {}; }  // written by the binding step

    // Navigation.

    Effect operator()(const Feature::NextStepTapped&) {
        switch (state.currentStep) {
            case WizardStep::sourceImage:
                // Checking for a prepared source alone would not do: while a second file is being
                // prepared, the first one's source is still in the state.
                if (state.canProceedFromSourceImage()) state.currentStep = WizardStep::paintMask;
                break;
            case WizardStep::paintMask:
                // A mask that is still all black is enough, and preparation supplies one, so this
                // page can be left without a stroke.
                if (state.maskImageCG) state.currentStep = WizardStep::generate;
                break;
            case WizardStep::generate: break;
        }
        return {};
    }

    // Only the page changes: mask, history and prompt survive going back. On the first page
    // nothing happens.
    Effect operator()(const Feature::PreviousStepTapped&) {
        if (state.currentStep == WizardStep::generate)
            state.currentStep = WizardStep::paintMask;
        else if (state.currentStep == WizardStep::paintMask)
            state.currentStep = WizardStep::sourceImage;
        return {};
    }

    Effect operator()(const Feature::GoToStep& action) {
        // From generate (2) a jump to paintMask (1) is taken; from sourceImage (0) a jump to
        // generate (2) is ignored, so the checks in `NextStepTapped` cannot be skipped.
        if (action.step.rawValue() <= state.currentStep.rawValue()) state.currentStep = action.step;
        return {};
    }

    // The source.

    Effect operator()(const Feature::BrowseSourceTapped&) { return browse(feature.dependencies.openPanel); }

    Effect operator()(const Feature::SourceImageDropped& action) {
        state.isProcessingSource = true;
        state.sourceImageURL = action.url;
        // Only the newest choice counts: an older preparation still running is
        // cancelled, so its picture and its prepared source never arrive after this one's.
        return prepareSource(feature.dependencies.imagePreprocessingService, action.url)
            .cancellable(Feature::CancelID::sourceProcessing, /*cancelInFlight=*/true);
    }

    // Arrives while preparation is still running, so it leaves `isProcessingSource` on and the
    // mask alone.
    Effect operator()(const Feature::SourceImageSet& action) {
        state.sourceImage = action.image;
        state.sourceImageURL = action.url;
        return {};
    }

    Effect operator()(const Feature::SourceProcessingCompleted& action) {
        state.isProcessingSource = false;
        // After a failure this also empties the source prepared from an earlier file, so an old
        // image is not handed over under the new file's URL.
        state.sourceImageCG = action.image;
        state.sourceOriginalSize = action.originalSize;
        state.sourceProcessedSize = action.processedSize;
        state.sourceWasResized = action.wasResized;
        // Only a successful preparation carries a size. The mask has to match the new source pixel
        // for pixel, and the stacked masks belong to the old one, so undo must not bring them
        // back.
        if (action.processedSize) {
            state.maskImageCG = Feature::blankMask(*action.processedSize);
            state.maskDisplayImage.reset();
            state.undoStack.clear();
            state.redoStack.clear();
        }
        return {};
    }

    Effect operator()(const Feature::ClearSourceTapped&) {
        state.sourceImage.reset();
        state.sourceImageCG.reset();
        state.sourceImageURL.reset();
        // Reset here because the preparation cancelled below will not report back to do it.
        state.isProcessingSource = false;
        state.sourceOriginalSize.reset();
        state.sourceProcessedSize.reset();
        state.sourceWasResized = false;
        state.maskImageCG.reset();
        state.maskDisplayImage.reset();
        state.undoStack.clear();
        state.redoStack.clear();
        return Effect::cancel(Feature::CancelID::sourceProcessing);
    }

    // The mask.

    Effect operator()(const Feature::ToolSelected& action) {
        state.currentTool = action.tool;
        return {};
    }

    Effect operator()(const Feature::BrushSizeChanged& action) {
        // A size of 3 becomes 5, 250 becomes 200, and 80 stays 80.
        state.brushSize = std::clamp(action.size, 5.0, 200.0);
        return {};
    }

    Effect operator()(const Feature::MaskStrokeCompleted& action) {
        if (state.maskImageCG) {
            // Saves the mask as it was before the stroke. With 20 entries already stacked, this
            // one makes 21 and the oldest is dropped, so that state can no longer be reached.
            state.undoStack.push_back(*state.maskImageCG);
            // Only strokes are limited: clear, invert and redo may push past the limit.
            if (state.undoStack.size() > Feature::historyLimit) state.undoStack.erase(state.undoStack.begin());
        }
        // The undone masks followed from a state this stroke has replaced, so redo would throw the
        // new stroke away.
        state.redoStack.clear();
        showMask(state, action.mask);
        return {};
    }

    Effect operator()(const Feature::UndoTapped&) {
        if (state.undoStack.empty()) return {};
        // Copied before the pop, which destroys the stack's own element. With A and B stacked and
        // C current, undo shows B, leaves A stacked and puts C on the redo stack.
        const SendableCGImage earlier = state.undoStack.back();
        state.undoStack.pop_back();
        if (state.maskImageCG) state.redoStack.push_back(*state.maskImageCG);
        showMask(state, earlier);
        return {};
    }

    Effect operator()(const Feature::RedoTapped&) {
        if (state.redoStack.empty()) return {};
        const SendableCGImage later = state.redoStack.back();
        state.redoStack.pop_back();
        // Puts the current mask back on the undo stack and, unlike a new edit, keeps the remaining
        // redo entries, so several undos can be redone one after another.
        if (state.maskImageCG) state.undoStack.push_back(*state.maskImageCG);
        showMask(state, later);
        return {};
    }

    Effect operator()(const Feature::ClearMaskTapped&) {
        if (state.maskImageCG) {
            // Clearing counts as an edit, so undo brings the painted mask back.
            state.undoStack.push_back(*state.maskImageCG);
            state.redoStack.clear();
        }
        if (state.sourceProcessedSize) state.maskImageCG = Feature::blankMask(*state.sourceProcessedSize);
        state.maskDisplayImage.reset();
        return {};
    }

    Effect operator()(const Feature::InvertMaskTapped&) {
        if (!state.maskImageCG) return {};
        state.undoStack.push_back(*state.maskImageCG);
        state.redoStack.clear();
        // Soft edges are inverted too: 100 becomes 155, so a pixel that the hand-over would have
        // kept is now regenerated. 127 and 128 swap places, which makes the thresholded result the
        // exact opposite.
        if (auto inverted = invertCGImage(state.maskImageCG->image())) showMask(state, SendableCGImage(*inverted));
        return {};
    }

    Effect operator()(const Feature::ToggleLoupe&) {
        state.isLoupeEnabled = !state.isLoupeEnabled;
        return {};
    }

    // The hand-over.

    Effect operator()(const Feature::PromptChanged& action) {
        state.prompt = action.prompt;
        return {};
    }

    Effect operator()(const Feature::StartGenerationTapped&) {
        if (!state.sourceImageCG || !state.maskImageCG) return {};
        // Strokes leave soft edges; the generation takes only keep (0) or regenerate (255).
        const std::optional<QImage> twoLevel = binarizeMask(state.maskImageCG->image());
        // If thresholding fails, the mask is handed over with its soft edges. The state keeps the
        // soft mask either way, since `binarizeMask` builds a new image.
        const SendableCGImage mask = twoLevel ? SendableCGImage(*twoLevel) : *state.maskImageCG;
        return Effect::send(Feature::TransferToGeneration{*state.sourceImageCG, mask, state.prompt});
    }

    // Both are answered by the generation feature, which presents the wizard.
    Effect operator()(const Feature::Dismiss&) { return {}; }
    Effect operator()(const Feature::TransferToGeneration&) { return {}; }
};

}  // namespace

kit::store::Effect<InpaintingWizardFeature::Action> InpaintingWizardFeature::reduce(State& state,
                                                                                    const Action& action) const {
    // Comes first, so the handler already sees the value written by the binding.
    kit::store::applyBinding(state, action);
    // `std::visit` needs a handler for each type in `Action`; adding an action means adding an
    // `operator()` to `MainStep`.
    return std::visit(MainStep{*this, state}, action);
}

std::optional<SendableCGImage> InpaintingWizardFeature::blankMask(const QSizeF& size) {
    // The qualification is needed: a plain `blankMask` would find this member first and call
    // itself without end.
    return quorvane::blankMask(size);
}

// State and enumerations.

const std::array<InpaintingWizardFeature::State::WizardStep, 3> InpaintingWizardFeature::State::WizardStep::allCases = {
    sourceImage, paintMask, generate};

std::optional<InpaintingWizardFeature::State::WizardStep> InpaintingWizardFeature::State::WizardStep::fromRawValue(
    int rawValue) {
    // Searches `allCases`, so a step left out of that list could not be found by its number. 1
    // gives paintMask; 3 and -1 give nothing.
    for (WizardStep step : allCases) {
        if (step.rawValue() == rawValue) return step;
    }
    return std::nullopt;
}

const std::array<InpaintingWizardFeature::State::MaskTool, 2> InpaintingWizardFeature::State::MaskTool::allCases = {
    brush, eraser};

std::optional<InpaintingWizardFeature::State::MaskTool> InpaintingWizardFeature::State::MaskTool::fromRawValue(
    std::string_view rawValue) {
    // The comparison is case-sensitive: "Brush" is found, "brush" is not.
    for (MaskTool tool : allCases) {
        if (tool.rawValue() == rawValue) return tool;
    }
    return std::nullopt;
}

// Whatever is not the brush reads "Eraser", so a third tool would need its own branch here, or
// `fromRawValue` would confuse the two.
std::string InpaintingWizardFeature::State::MaskTool::rawValue() const { return value_ == brush ? "Brush" : "Eraser"; }

std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::WizardStep step) {
    using WizardStep = InpaintingWizardFeature::State::WizardStep;
    switch (step) {
        case WizardStep::sourceImage: return os << "sourceImage";
        case WizardStep::paintMask: return os << "paintMask";
        case WizardStep::generate: return os << "generate";
    }
    // Reached only by a value outside the three cases, which a cast from a number could produce.
    return os << "?";
}

std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::MaskTool tool) {
    return os << tool.rawValue();
}

// One line per field, written out by hand: a field added to `State` is compared by its defaulted
// equality but does not show up here until it gets a line.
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
    os << "currentTool: " << state.currentTool << "\n";
    os << "undoStack: " << t::images(state.undoStack) << "\n";
    os << "redoStack: " << t::images(state.redoStack) << "\n";
    os << "isLoupeEnabled: " << state.isLoupeEnabled << "\n";
    os << "loupeMagnification: " << state.loupeMagnification << "\n";
    os << "prompt: " << t::text(state.prompt) << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::SourceImageDropped& action) {
    return os << "sourceImageDropped(" << state_text::path(action.url) << ")";
}

// Prints the image as well, although two of these actions count as equal when their URLs match.
std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::SourceImageSet& action) {
    return os << "sourceImageSet(" << state_text::image(action.image) << ", " << state_text::path(action.url) << ")";
}

}  // namespace quorvane
