#pragma once
// The inpainting wizard: choose a source image, paint a mask over the areas to
// regenerate, review, and hand source, mask and prompt to the generation screen.
// The generation feature presents it as a child (`GenerationFeature::State::inpaintingWizard`)
// and answers two of its actions: `TransferToGeneration` and `Dismiss`.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <QSizeF>

#include "app/dependencies/image_preprocessing_service_client.h"
#include "app/dependencies/open_panel_client.h"
#include "core/models/sendable_image.h"
#include "kit/store/effect.h"

namespace quorvane {

class InpaintingWizardFeature {
public:
    struct State {
        /// The wizard's three pages, in the order they are shown; the raw value is the position.
        enum class WizardStep { sourceImage = 0, paintMask = 1, generate = 2 };
        /// What a stroke of the mask painter does.
        enum class MaskTool { brush, eraser };

        WizardStep currentStep = WizardStep::sourceImage;
        /// The chosen image, for display.
        std::optional<SendableNSImage> sourceImage;
        /// The prepared source (longest side at most 2048 pixels); what is handed over.
        std::optional<SendableCGImage> sourceImageCG;
        std::optional<std::filesystem::path> sourceImageURL;
        bool isProcessingSource = false;
        std::optional<QSizeF> sourceOriginalSize;
        /// The size of `sourceImageCG`; new masks are made at this size.
        std::optional<QSizeF> sourceProcessedSize;
        bool sourceWasResized = false;
        /// 8-bit gray, white marks the areas to regenerate.
        std::optional<SendableCGImage> maskImageCG;
        std::optional<SendableNSImage> maskDisplayImage;
        double brushSize = 50.0;
        MaskTool currentTool = MaskTool::brush;
        /// Earlier masks, oldest first.
        std::vector<SendableCGImage> undoStack;
        /// Masks taken back by undo, oldest first.
        std::vector<SendableCGImage> redoStack;
        bool isLoupeEnabled = false;
        double loupeMagnification = 2.5;
        /// The prompt handed over with the mask.
        std::string prompt;

        bool operator==(const State&) const = default;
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
    using Action = std::variant<Dismiss, TransferToGeneration>;

    /// The services the wizard reaches; test values unless set.
    struct Dependencies {
        OpenPanelClient openPanel = OpenPanelClient::test();
        ImagePreprocessingServiceClient imagePreprocessingService = ImagePreprocessingServiceClient::test();
    };
    Dependencies dependencies;

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;
};

std::ostream& operator<<(std::ostream& os, InpaintingWizardFeature::State::WizardStep step);
std::ostream& operator<<(std::ostream& os, const InpaintingWizardFeature::State& state);

}  // namespace quorvane
