#pragma once
// The generation screen's feature: its state, its actions and its reducer.
//
// The reducer runs in three steps for every action: the binding step writes a
// field for `BindingAction<State>`; the presentation step runs the inpainting
// wizard's reducer on its presented state for the wizard's own actions; the main
// step (one handler per action, grouped by topic in the generation_*.cpp files)
// changes the state and returns the effects.

#include <array>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QImage>
#include <QSizeF>

#include "app/dependencies/database_service_client.h"
#include "app/dependencies/image_preprocessing_service_client.h"
#include "app/dependencies/local_lora_storage_service_client.h"
#include "app/dependencies/lora_catalog_service_client.h"
#include "app/dependencies/open_panel_client.h"
#include "app/dependencies/save_panel_client.h"
#include "app/dependencies/style_file_open_panel_client.h"
#include "app/dependencies/z_image_service_client.h"
#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "core/models/control_image_config.h"
#include "core/models/dimension_preset.h"
#include "core/models/generated_image.h"
#include "core/models/guide_image_mode.h"
#include "core/models/lora_catalog.h"
#include "core/models/lora_entry.h"
#include "core/models/model_defaults.h"
#include "core/models/model_variant.h"
#include "core/models/sendable_image.h"
#include "core/services/image_preprocessing_service.h"
#include "kit/base/result.h"
#include "kit/store/binding_action.h"
#include "kit/store/effect.h"
#include "kit/store/presented.h"

namespace quorvane {

class GenerationFeature {
public:
    /// How a guide image and inpainting combine while inpainting is on.
    class InpaintingMode {
    public:
        enum Case {
            /// The guide image is left out: only the masked areas are regenerated from the prompt.
            pureInpainting,
            /// The guide image (its version for the selected mode) steers the inpainting too.
            controlGuidedInpainting,
        };

        constexpr InpaintingMode(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }

        static const std::array<InpaintingMode, 2> allCases;
        /// Exact match of a case name; nothing for any other text.
        static std::optional<InpaintingMode> fromRawValue(std::string_view rawValue);
        /// The case name.
        std::string rawValue() const;

    private:
        Case value_;
    };

    /// The record behind the generation screen. Images are shared, never changed
    /// in place (the reducer replaces them) and compare by identity.
    struct State {
        // Form.
        std::string prompt;
        /// Sent with a request only when not empty.
        std::string negativePrompt;
        std::int64_t width = ModelDefaults::width;
        std::int64_t height = ModelDefaults::height;
        std::int64_t steps = ModelDefaults::steps;
        float guidanceScale = ModelDefaults::guidanceScale;
        /// The seed as typed; empty (or anything that is not a number) means random.
        std::string seed;
        DimensionPreset selectedPreset = DimensionPreset::square512;
        ModelVariant selectedModel = ModelVariant::quantized8bit;

        // What switching the base model off returns to.
        ModelVariant lastNonBaseModel = ModelVariant::quantized8bit;
        std::int64_t lastNonBaseSteps = ModelDefaults::steps;
        float lastNonBaseGuidanceScale = ModelDefaults::guidanceScale;

        // Styles.
        std::optional<LoRAEntry> selectedLora;
        float loraScale = 1.0f;
        std::vector<LoRAEntry> availableLoras;
        std::vector<LoRACategory> loraCategories;
        bool isLoadingCatalog = false;
        /// The chosen imported style's file was checked for the request under way.
        bool loraFileValidated = false;
        bool isShowingStyleImportSheet = false;
        std::optional<std::filesystem::path> pendingStyleImportURL;
        std::string pendingStyleImportName;
        std::string pendingStyleImportCategory = "my-styles";
        /// The message shown inside the import sheet.
        std::optional<std::string> styleImportError;

        // Prompt enhancement and copies of the settings.
        bool offlineModeEnabled = false;
        /// Whether the settings allow prompt enhancement.
        bool promptEnhancementEnabled = false;
        /// Enhance the prompt of the next generation.
        bool enhancePrompt = false;
        std::int64_t enhanceMaxTokens = 512;
        std::optional<std::string> enhancedPromptPreview;
        bool didEnhancePromptThisGeneration = false;

        // Control-network weights (hub repository or local path, and the file in it).
        std::string controlNetRepo8bit = ControlImageConfig::quantized8bitControlnetWeights;
        std::string controlNetFile8bit = ControlImageConfig::quantized8bitControlnetWeightsFile;
        std::string controlNetRepoFull = ControlImageConfig::defaultControlnetWeights;
        std::string controlNetFileFull = ControlImageConfig::defaultControlnetWeightsFile;

        // Guide image.
        std::optional<SendableNSImage> guideImage;
        std::optional<std::filesystem::path> guideImageURL;
        float guideStrength = 0.75f;
        GuideImageMode selectedGuideMode = GuideImageMode::original;
        /// The processed versions, one per mode that could be made.
        std::map<GuideImageMode, SendableNSImage> processedGuideImages;
        /// The same versions as bitmaps; a request steers with the selected mode's.
        std::map<GuideImageMode, SendableCGImage> processedGuideCGImages;
        bool isProcessingGuideImage = false;
        std::optional<QSizeF> guideImageOriginalSize;
        std::optional<QSizeF> guideImageProcessedSize;
        bool guideImageWasResized = false;

        // Inpainting.
        bool isInpaintingEnabled = false;
        std::optional<SendableNSImage> inpaintSourceImage;
        /// The processed source a request uses.
        std::optional<SendableCGImage> inpaintSourceImageCG;
        std::optional<std::filesystem::path> inpaintSourceImageURL;
        std::optional<SendableNSImage> maskImage;
        /// 8-bit gray; white marks the areas to regenerate.
        std::optional<SendableCGImage> maskImageCG;
        bool isPaintingMask = false;
        double maskBrushSize = 50.0;
        bool isProcessingInpaintSource = false;
        std::optional<QSizeF> inpaintSourceOriginalSize;
        /// Also the size of a new blank mask.
        std::optional<QSizeF> inpaintSourceProcessedSize;
        bool inpaintSourceWasResized = false;
        InpaintingMode inpaintingMode = InpaintingMode::pureInpainting;
        /// The inpainting wizard while its sheet is shown.
        kit::store::Presented<InpaintingWizardFeature::State> inpaintingWizard;

        // The running generation.
        bool isGenerating = false;
        /// Fraction done, 0 to 1.
        double generationProgress = 0.0;
        std::string generationStage;
        std::int64_t generationStep = 0;
        std::int64_t generationTotalSteps = 0;
        /// During a model download: files downloaded and to download.
        std::int64_t downloadedBytes = 0;
        std::int64_t totalDownloadBytes = 0;

        // Output, history and screen.
        std::optional<GeneratedImage> currentImage;
        /// A save to the gallery is under way.
        bool isSavingToGallery = false;
        /// The id of the image last saved to the gallery (and not deleted from it since).
        std::optional<std::string> savedImageId;
        std::optional<std::string> errorMessage;
        /// Earlier prompts, newest first, without repeats, at most 20.
        std::vector<std::string> promptHistory;
        bool showAdvancedSettings = false;

        /// Raised at each run start. A progress report carries the number of the run
        /// that made it, so late reports of a cancelled run cannot overwrite the
        /// progress of the run after it.
        std::int64_t generationRunNumber = 0;

        /// A prompt is present (blanks count) and nothing is running.
        bool canGenerate() const;
        /// Whether `text` may be entered as a seed: empty (random) or ASCII digits
        /// of a number that fits in 64 unsigned bits.
        static bool isSeedText(std::string_view text);
        /// `seed` as an unsigned 64-bit number: an optional sign and ASCII digits,
        /// nothing trimmed, a minus sign only before zero. Absent means random.
        std::optional<std::uint64_t> seedValue() const;
        /// Inpainting is on and both the source bitmap and the mask are present.
        bool hasInpaintingConfigured() const;
        /// The shown image is in the gallery already.
        bool isCurrentImageSaved() const;
        /// The stage is exactly "Downloading" or "Downloading ControlNet".
        bool isDownloading() const;
        /// The Generate button's download line.
        std::string downloadProgressText() const;

        bool operator==(const State&) const = default;
    };

    // Actions, in declaration order; `Action` below lists them. Payloads that
    // cannot be compared (errors, images, the wizard's actions) compare by fixed
    // rules, written out on each case.

    struct PromptChanged {
        std::string prompt;
        bool operator==(const PromptChanged&) const = default;
    };
    struct NegativePromptChanged {
        std::string negativePrompt;
        bool operator==(const NegativePromptChanged&) const = default;
    };
    struct WidthChanged {
        std::int64_t width;
        bool operator==(const WidthChanged&) const = default;
    };
    struct HeightChanged {
        std::int64_t height;
        bool operator==(const HeightChanged&) const = default;
    };
    struct StepsChanged {
        std::int64_t steps;
        bool operator==(const StepsChanged&) const = default;
    };
    struct GuidanceScaleChanged {
        float guidanceScale;
        bool operator==(const GuidanceScaleChanged&) const = default;
    };
    struct SeedChanged {
        std::string seed;
        bool operator==(const SeedChanged&) const = default;
    };
    struct PresetSelected {
        DimensionPreset preset;
        bool operator==(const PresetSelected&) const = default;
    };
    struct ModelSelected {
        ModelVariant model;
        bool operator==(const ModelSelected&) const = default;
    };
    struct BaseModelToggled {
        bool isOn;
        bool operator==(const BaseModelToggled&) const = default;
    };
    struct ToggleAdvancedSettings {
        bool operator==(const ToggleAdvancedSettings&) const = default;
    };
    struct ClearPrompt {
        bool operator==(const ClearPrompt&) const = default;
    };
    struct RandomizeSeed {
        bool operator==(const RandomizeSeed&) const = default;
    };
    struct SetOfflineModeEnabled {
        bool isEnabled;
        bool operator==(const SetOfflineModeEnabled&) const = default;
    };
    struct SetPromptEnhancementEnabled {
        bool isEnabled;
        bool operator==(const SetPromptEnhancementEnabled&) const = default;
    };
    struct EnhancePromptToggled {
        bool isOn;
        bool operator==(const EnhancePromptToggled&) const = default;
    };
    struct EnhanceMaxTokensChanged {
        std::int64_t maxTokens;
        bool operator==(const EnhanceMaxTokensChanged&) const = default;
    };
    struct EnhancedPromptReceived {
        std::string prompt;
        bool operator==(const EnhancedPromptReceived&) const = default;
    };
    struct SetControlNetSettings {
        std::string repo8bit;
        std::string file8bit;
        std::string repoFull;
        std::string fileFull;
        bool operator==(const SetControlNetSettings&) const = default;
    };
    struct LoadLoraCatalog {
        bool operator==(const LoadLoraCatalog&) const = default;
    };
    /// Two failures are equal whatever their errors.
    struct LoraCatalogLoaded {
        kit::Result<LoRACatalog> result;
        bool operator==(const LoraCatalogLoaded& other) const;
    };
    struct LoraCatalogUpdated {
        LoRACatalog catalog;
        bool operator==(const LoraCatalogUpdated&) const = default;
    };
    struct LoraSelected {
        std::optional<LoRAEntry> entry;
        bool operator==(const LoraSelected&) const = default;
    };
    struct LoraScaleChanged {
        float scale;
        bool operator==(const LoraScaleChanged&) const = default;
    };
    struct ClearLora {
        bool operator==(const ClearLora&) const = default;
    };
    struct LocalLoRAFileMissing {
        LoRAEntry entry;
        bool operator==(const LocalLoRAFileMissing&) const = default;
    };
    struct AddStyleFromFileTapped {
        bool operator==(const AddStyleFromFileTapped&) const = default;
    };
    struct StyleFileSelected {
        std::filesystem::path url;
        bool operator==(const StyleFileSelected&) const = default;
    };
    /// Two failures are equal whatever their errors.
    struct StyleImportCompleted {
        kit::Result<LoRAEntry> result;
        bool operator==(const StyleImportCompleted& other) const;
    };
    struct DuplicateStyleFound {
        LoRAEntry entry;
        bool operator==(const DuplicateStyleFound&) const = default;
    };
    struct ShowStyleImportSheet {
        std::filesystem::path url;
        std::string name;
        bool operator==(const ShowStyleImportSheet&) const = default;
    };
    struct StyleImportSheetDismissed {
        bool operator==(const StyleImportSheetDismissed&) const = default;
    };
    struct StyleImportConfirmed {
        std::string name;
        std::string category;
        bool operator==(const StyleImportConfirmed&) const = default;
    };
    struct ManageStylesTapped {
        bool operator==(const ManageStylesTapped&) const = default;
    };
    struct BrowseGuideImage {
        bool operator==(const BrowseGuideImage&) const = default;
    };
    struct GuideImageDropped {
        std::filesystem::path url;
        bool operator==(const GuideImageDropped&) const = default;
    };
    /// Compares the URLs only.
    struct GuideImageSet {
        SendableNSImage image;
        std::filesystem::path url;
        bool operator==(const GuideImageSet& other) const { return url == other.url; }
    };
    struct GuideStrengthChanged {
        float strength;
        bool operator==(const GuideStrengthChanged&) const = default;
    };
    struct GuideModeSelected {
        GuideImageMode mode;
        bool operator==(const GuideModeSelected&) const = default;
    };
    /// Compares only whether both succeeded or both failed.
    struct GuideImageProcessingCompleted {
        kit::Result<ImagePreprocessingService::PreprocessingResult> result;
        bool operator==(const GuideImageProcessingCompleted& other) const { return result.ok() == other.result.ok(); }
    };
    struct ClearGuideImage {
        bool operator==(const ClearGuideImage&) const = default;
    };
    struct ToggleInpainting {
        bool isOn;
        bool operator==(const ToggleInpainting&) const = default;
    };
    struct BrowseInpaintSource {
        bool operator==(const BrowseInpaintSource&) const = default;
    };
    struct InpaintSourceDropped {
        std::filesystem::path url;
        bool operator==(const InpaintSourceDropped&) const = default;
    };
    /// Compares the URLs only.
    struct InpaintSourceSet {
        SendableNSImage image;
        std::filesystem::path url;
        bool operator==(const InpaintSourceSet& other) const { return url == other.url; }
    };
    /// The processed source, or nothing, nothing, nothing and false when processing
    /// failed. Equal to any other of its case.
    struct InpaintSourceProcessingCompleted {
        std::optional<SendableCGImage> image;
        std::optional<QSizeF> originalSize;
        std::optional<QSizeF> processedSize;
        bool wasResized = false;
        bool operator==(const InpaintSourceProcessingCompleted&) const { return true; }
    };
    struct ClearInpaintSource {
        bool operator==(const ClearInpaintSource&) const = default;
    };
    struct ToggleMaskPainting {
        bool operator==(const ToggleMaskPainting&) const = default;
    };
    struct MaskBrushSizeChanged {
        double size;
        bool operator==(const MaskBrushSizeChanged&) const = default;
    };
    /// Equal to any other of its case.
    struct MaskUpdated {
        SendableCGImage mask;
        bool operator==(const MaskUpdated&) const { return true; }
    };
    struct ClearMask {
        bool operator==(const ClearMask&) const = default;
    };
    struct InvertMask {
        bool operator==(const InvertMask&) const = default;
    };
    struct InpaintingModeSelected {
        InpaintingMode mode;
        bool operator==(const InpaintingModeSelected&) const = default;
    };
    struct ShowInpaintingWizard {
        bool operator==(const ShowInpaintingWizard&) const = default;
    };
    /// An action of the presented wizard, or its dismissal. Equal to any other of its case.
    struct InpaintingWizard {
        kit::store::PresentationAction<InpaintingWizardFeature::Action> action;
        bool operator==(const InpaintingWizard&) const { return true; }
    };
    /// The wizard's hand-over. Equal to any other of its case.
    struct InpaintingWizardCompleted {
        SendableCGImage sourceImage;
        SendableCGImage mask;
        std::string prompt;
        bool operator==(const InpaintingWizardCompleted&) const { return true; }
    };
    struct GenerateTapped {
        bool operator==(const GenerateTapped&) const = default;
    };
    struct CancelGeneration {
        bool operator==(const CancelGeneration&) const = default;
    };
    /// Two failures are equal whatever their errors.
    struct GenerationCompleted {
        kit::Result<GeneratedImage> result;
        bool operator==(const GenerationCompleted& other) const;
    };
    /// One progress report of a generation; absent download counts come as 0.
    /// `runNumber` names the run that made it (the state's `generationRunNumber`
    /// when the run started); a report of another run than the current is ignored.
    struct GenerationProgressUpdated {
        std::string stage;
        std::int64_t step = 0;
        std::int64_t total = 0;
        double progress = 0.0;
        std::int64_t downloadedBytes = 0;
        std::int64_t totalBytes = 0;
        std::optional<std::string> enhancedPrompt;
        std::int64_t runNumber = 0;
        bool operator==(const GenerationProgressUpdated&) const = default;
    };
    struct SaveToGallery {
        bool operator==(const SaveToGallery&) const = default;
    };
    /// Compares only whether both succeeded or both failed.
    struct SaveToGalleryCompleted {
        kit::Result<kit::Unit> result;
        /// The id of the image the save was for.
        std::string imageId{};
        bool operator==(const SaveToGalleryCompleted& other) const {
            return result.ok() == other.result.ok() && imageId == other.imageId;
        }
    };
    struct CopyToClipboard {
        bool operator==(const CopyToClipboard&) const = default;
    };
    struct ExportImage {
        bool operator==(const ExportImage&) const = default;
    };
    struct ClearCurrentImage {
        bool operator==(const ClearCurrentImage&) const = default;
    };
    struct DismissError {
        bool operator==(const DismissError&) const = default;
    };

    using Action = std::variant<
        kit::store::BindingAction<State>, PromptChanged, NegativePromptChanged, WidthChanged, HeightChanged,
        StepsChanged, GuidanceScaleChanged, SeedChanged, PresetSelected, ModelSelected, BaseModelToggled,
        ToggleAdvancedSettings, ClearPrompt, RandomizeSeed, SetOfflineModeEnabled, SetPromptEnhancementEnabled,
        EnhancePromptToggled, EnhanceMaxTokensChanged, EnhancedPromptReceived, SetControlNetSettings, LoadLoraCatalog,
        LoraCatalogLoaded, LoraCatalogUpdated, LoraSelected, LoraScaleChanged, ClearLora, LocalLoRAFileMissing,
        AddStyleFromFileTapped, StyleFileSelected, StyleImportCompleted, DuplicateStyleFound, ShowStyleImportSheet,
        StyleImportSheetDismissed, StyleImportConfirmed, ManageStylesTapped, BrowseGuideImage, GuideImageDropped,
        GuideImageSet, GuideStrengthChanged, GuideModeSelected, GuideImageProcessingCompleted, ClearGuideImage,
        ToggleInpainting, BrowseInpaintSource, InpaintSourceDropped, InpaintSourceSet, InpaintSourceProcessingCompleted,
        ClearInpaintSource, ToggleMaskPainting, MaskBrushSizeChanged, MaskUpdated, ClearMask, InvertMask,
        InpaintingModeSelected, ShowInpaintingWizard, InpaintingWizard, InpaintingWizardCompleted, GenerateTapped,
        CancelGeneration, GenerationCompleted, GenerationProgressUpdated, SaveToGallery, SaveToGalleryCompleted,
        CopyToClipboard, ExportImage, ClearCurrentImage, DismissError>;

    /// Ids of the long effects; each is cancelled only explicitly, never by a new
    /// effect of the same id.
    enum class CancelID {
        /// The generate effect; cancelled by `CancelGeneration`.
        generation,
        /// Guide-image processing; cancelled by `ClearGuideImage`.
        preprocessing,
        /// Inpainting-source processing; cancelled by `ClearInpaintSource`.
        inpaintingPreprocessing,
    };

    /// The services the feature reaches. Members hold test values unless set;
    /// `live()` gives the application's.
    struct Dependencies {
        /// A new identifier in its 36-character text form (ids of imported styles).
        std::function<std::string()> uuid;
        ZImageServiceClient zImageService = ZImageServiceClient::test();
        DatabaseServiceClient databaseService = DatabaseServiceClient::test();
        SavePanelClient savePanel = SavePanelClient::test();
        /// Also the inpainting wizard's.
        OpenPanelClient openPanel = OpenPanelClient::test();
        LoRACatalogServiceClient loraCatalogService = LoRACatalogServiceClient::test();
        /// Also the inpainting wizard's.
        ImagePreprocessingServiceClient imagePreprocessingService = ImagePreprocessingServiceClient::test();
        LocalLoRAStorageServiceClient localLoRAStorage = LocalLoRAStorageServiceClient::test();
        StyleFileOpenPanelClient styleFileOpenPanel = StyleFileOpenPanelClient::test();
        /// Replaces the system clipboard's contents with the image, or only empties
        /// it when given nothing. Main thread only.
        std::function<void(const std::optional<QImage>& image)> pasteboard;

        Dependencies();
        static Dependencies live();
    };
    Dependencies dependencies;

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;

    /// The name an imported style is stored under: the typed name without spaces
    /// and tabs at either end (line breaks count as content). Empty means no name.
    static std::string trimmedStyleName(const std::string& name);

private:
    struct MainStep;
};

std::ostream& operator<<(std::ostream& os, GenerationFeature::InpaintingMode mode);
/// One field per line, in declaration order.
std::ostream& operator<<(std::ostream& os, const GenerationFeature::State& state);

}  // namespace quorvane
