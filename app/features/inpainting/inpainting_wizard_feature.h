#pragma once
// The inpainting wizard: choose a source image, paint a mask over the areas to
// regenerate, review, and hand source, mask and prompt to the generation screen.
// The generation feature presents it as a child (`GenerationFeature::State::inpaintingWizard`)
// and answers two of its actions: `TransferToGeneration` and `Dismiss`.
//
// The reducer runs the binding step, then one handler per action
// (inpainting_wizard_feature.cpp). It prepares a chosen file off the main thread,
// keeps an all-black mask of the prepared size, records each finished stroke with
// undo and redo, and on "Done" thresholds the mask before handing it over.

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QImage>
#include <QSizeF>

#include "app/dependencies/image_preprocessing_service_client.h"
#include "app/dependencies/open_panel_client.h"
#include "core/models/sendable_image.h"
#include "kit/store/binding_action.h"
#include "kit/store/effect.h"

namespace quorvane {

class InpaintingWizardFeature {
public:
    struct State {
        /// The wizard's three pages, in the order they are shown; the raw value is the
        /// position, and a step is earlier than another when its raw value is smaller.
        class WizardStep {
        public:
            enum Case { sourceImage = 0, paintMask = 1, generate = 2 };

            constexpr WizardStep(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            /// The three steps in order.
            static const std::array<WizardStep, 3> allCases;
            /// Exactly 0, 1 or 2; nothing for any other number.
            static std::optional<WizardStep> fromRawValue(int rawValue);
            constexpr int rawValue() const { return static_cast<int>(value_); }

        private:
            Case value_;
        };

        /// What a stroke of the mask painter does. The raw value is the tool picker's label.
        class MaskTool {
        public:
            enum Case { brush, eraser };

            constexpr MaskTool(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            /// Brush, then eraser.
            static const std::array<MaskTool, 2> allCases;
            /// Exactly "Brush" or "Eraser"; nothing for any other text.
            static std::optional<MaskTool> fromRawValue(std::string_view rawValue);
            std::string rawValue() const;

        private:
            Case value_;
        };

        WizardStep currentStep = WizardStep::sourceImage;
        /// The chosen image, for display: the file's pixels as read, fitted as the
        /// prepared source is (longest side at most 2048 pixels).
        std::optional<SendableNSImage> sourceImage;
        /// The prepared source (longest side at most 2048 pixels); what is handed over.
        std::optional<SendableCGImage> sourceImageCG;
        std::optional<std::filesystem::path> sourceImageURL;
        /// From the moment a file is chosen until its preparation reports back.
        bool isProcessingSource = false;
        std::optional<QSizeF> sourceOriginalSize;
        /// The size of `sourceImageCG`; new masks are made at this size.
        std::optional<QSizeF> sourceProcessedSize;
        bool sourceWasResized = false;
        /// 8-bit gray, white marks the areas to regenerate, black those to keep.
        std::optional<SendableCGImage> maskImageCG;
        /// The mask as a picture, absent until the mask is first edited.
        std::optional<SendableNSImage> maskDisplayImage;
        /// The brush diameter in pixels, 5 to 200.
        double brushSize = 50.0;
        MaskTool currentTool = MaskTool::brush;
        /// Earlier masks, oldest first; undo takes the last.
        std::vector<SendableCGImage> undoStack;
        /// Masks taken back by undo, oldest first; redo takes the last.
        std::vector<SendableCGImage> redoStack;
        bool isLoupeEnabled = false;
        double loupeMagnification = 2.5;
        /// The prompt handed over with the mask.
        std::string prompt;

        /// A prepared source exists and no other file is being prepared.
        bool canProceedFromSourceImage() const { return sourceImageCG && !isProcessingSource; }
        /// The mask was changed in this wizard (a stroke, a clear or an invert not
        /// undone): closing without the hand-over would lose that work.
        bool hasMaskChanges() const { return !undoStack.empty(); }
        /// Both a prepared source and a mask exist.
        bool canStartGeneration() const { return sourceImageCG && maskImageCG; }

        bool operator==(const State&) const = default;
    };

    using WizardStep = State::WizardStep;
    using MaskTool = State::MaskTool;

    // Actions, in the order of the wizard: navigation, the source, the mask, the
    // hand-over. Images are never compared.

    struct NextStepTapped {
        bool operator==(const NextStepTapped&) const = default;
    };
    struct PreviousStepTapped {
        bool operator==(const PreviousStepTapped&) const = default;
    };
    /// Back to the current or an earlier step; a later step is ignored.
    struct GoToStep {
        WizardStep step;
        bool operator==(const GoToStep&) const = default;
    };
    struct BrowseSourceTapped {
        bool operator==(const BrowseSourceTapped&) const = default;
    };
    /// A file chosen by drop or by the open panel: starts its preparation.
    struct SourceImageDropped {
        std::filesystem::path url;
        bool operator==(const SourceImageDropped&) const = default;
    };
    /// The chosen file read as a picture. Compares the URL only.
    struct SourceImageSet {
        SendableNSImage image;
        std::filesystem::path url;
        bool operator==(const SourceImageSet& other) const { return url == other.url; }
    };
    /// The preparation's result: all absent and false when it failed. Always equal.
    struct SourceProcessingCompleted {
        std::optional<SendableCGImage> image;
        std::optional<QSizeF> originalSize;
        std::optional<QSizeF> processedSize;
        bool wasResized = false;
        bool operator==(const SourceProcessingCompleted&) const { return true; }
    };
    struct ClearSourceTapped {
        bool operator==(const ClearSourceTapped&) const = default;
    };
    struct ToolSelected {
        MaskTool tool;
        bool operator==(const ToolSelected&) const = default;
    };
    struct BrushSizeChanged {
        double size;
        bool operator==(const BrushSizeChanged&) const = default;
    };
    /// The whole mask after a finished stroke. Always equal.
    struct MaskStrokeCompleted {
        SendableCGImage mask;
        bool operator==(const MaskStrokeCompleted&) const { return true; }
    };
    struct UndoTapped {
        bool operator==(const UndoTapped&) const = default;
    };
    struct RedoTapped {
        bool operator==(const RedoTapped&) const = default;
    };
    struct ClearMaskTapped {
        bool operator==(const ClearMaskTapped&) const = default;
    };
    struct InvertMaskTapped {
        bool operator==(const InvertMaskTapped&) const = default;
    };
    struct ToggleLoupe {
        bool operator==(const ToggleLoupe&) const = default;
    };
    struct PromptChanged {
        std::string prompt;
        bool operator==(const PromptChanged&) const = default;
    };
    /// "Done": hands the prepared source and the thresholded mask over.
    struct StartGenerationTapped {
        bool operator==(const StartGenerationTapped&) const = default;
    };
    /// The close button: the generation feature closes the wizard.
    struct Dismiss {
        bool operator==(const Dismiss&) const = default;
    };
    /// The hand-over of the prepared source, the two-level mask and the prompt.
    /// Images are never compared: any two hand-overs are equal.
    struct TransferToGeneration {
        SendableCGImage sourceImage;
        SendableCGImage mask;
        std::string prompt;
        bool operator==(const TransferToGeneration&) const { return true; }
    };

    using Action =
        std::variant<kit::store::BindingAction<State>, NextStepTapped, PreviousStepTapped, GoToStep, BrowseSourceTapped,
                     SourceImageDropped, SourceImageSet, SourceProcessingCompleted, ClearSourceTapped, ToolSelected,
                     BrushSizeChanged, MaskStrokeCompleted, UndoTapped, RedoTapped, ClearMaskTapped, InvertMaskTapped,
                     ToggleLoupe, PromptChanged, StartGenerationTapped, Dismiss, TransferToGeneration>;

    enum class CancelID {
        /// The preparation of a chosen source file.
        sourceProcessing,
    };

    /// How many strokes undo can take back.
    static constexpr std::size_t historyLimit = 20;

    /// The services the wizard reaches; test values unless set.
    struct Dependencies {
        OpenPanelClient openPanel = OpenPanelClient::test();
        ImagePreprocessingServiceClient imagePreprocessingService = ImagePreprocessingServiceClient::test();
    };
    Dependencies dependencies;

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;

    /// A new all-black mask of `size` (fractions dropped); nothing when it cannot be made.
    static std::optional<SendableCGImage> blankMask(const QSizeF& size);
};

std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::WizardStep step);
std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::MaskTool tool);
std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::State& state);
/// The two source actions by their file, for readable test failures.
std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::SourceImageDropped& action);
std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::SourceImageSet& action);

}  // namespace quorvane
