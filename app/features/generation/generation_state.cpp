/*
 * Derives answers from the generation state without changing it, and prints that state as text.
 * The seed is kept as typed text and turned into a number only when a request is built. The stage,
 * fraction and counts written by the progress handler are read back here to word the download
 * line. The printing operator names its fields by hand and leaves compound values to the small
 * helpers above it, so a new field stays out of the text until a line is added for it.
 */
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "app/features/generation/generation_feature.h"
#include "app/features/state_text.h"
#include "core/utils/number_format.h"

namespace quorvane {

// GenerateTapped asks this first, also when the style file check sends it again, so a prompt
// emptied during the check stops the run. Only an empty prompt is refused; one made of blanks
// passes.
bool GenerationFeature::State::canGenerate() const { return !prompt.empty() && !isGenerating; }

// The seed for the request, or nothing when the text is no whole number that fits 64 unsigned
// bits. One leading sign is accepted: "+7" gives 7 and "-0" gives 0, but "-7" gives nothing.
std::optional<std::uint64_t> GenerationFeature::State::seedValue() const {
    std::string_view digits = seed;
    if (digits.empty()) return std::nullopt;
    const bool negative = digits.front() == '-';
    // Takes off one sign only: "+-5" becomes "-5", which the parse below then refuses.
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // An unsigned from_chars takes ASCII digits only: no sign, blank or point, and
    // reports a number beyond 2^64 - 1 as out of range.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The parse stops at the first character that is no digit and still reports success, so "12a"
    // would pass as 12 without the check on where it ended.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Minus zero is the one negative number with an unsigned value.
    if (negative && value != 0) return std::nullopt;
    return value;
}

// Stricter than `seedValue`: a sign is refused, so "+7" fails here although it could be read as 7.
// "18446744073709551615" passes and one more is out of range.
bool GenerationFeature::State::isSeedText(std::string_view text) {
    // Empty text means no seed; the parse would report it as an error.
    if (text.empty()) return true;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Looks at the switch and the two pictures, not at the model. `inpaintingResultSize` also wants a
// Turbo model, so this can be true while the request carries no inpainting.
bool GenerationFeature::State::hasInpaintingConfigured() const {
    return isInpaintingEnabled && inpaintSourceImageCG && maskImageCG;
}

// One id is remembered, that of the last image stored. With no image shown the answer is false,
// whatever id is kept, and the id is not compared.
bool GenerationFeature::State::isCurrentImageSaved() const {
    return currentImage && savedImageId == currentImage->id;
}

// Compares the exact stage text from the latest report. The stage stays in place when a run ends
// or is cancelled, so this does not tell whether a run is going.
bool GenerationFeature::State::isDownloading() const {
    return generationStage == "Downloading" || generationStage == "Downloading ControlNet";
}

// The ControlNet stage is worded from the fraction, other stages from the two counts, which are
// shown as files: 3 and 12 give "Downloading: 3/12 files".
std::string GenerationFeature::State::downloadProgressText() const {
    if (generationStage == "Downloading ControlNet") {
        return fmt::format("Downloading ControlNet: {}%", wholePercent(generationProgress));
    }
    // The total is 0 from the start of a run, and again when a report brings no total; this avoids
    // showing "0/0 files".
    if (totalDownloadBytes < 1) return "Downloading model...";
    return fmt::format("Downloading: {}/{} files", downloadedBytes, totalDownloadBytes);
}

// The state as text, one field per line.

namespace {

// Prints the style's own default scale; the scale chosen on the form has its own line,
// `loraScale`.
std::string entryText(const LoRAEntry& entry) {
    return fmt::format("{} \"{}\" scale {}", entry.id, entry.name, entry.defaultScale);
}

// Dereferencing picks the overload above, so this does not call itself.
std::string entryText(const std::optional<LoRAEntry>& entry) { return entry ? entryText(*entry) : state_text::none; }

// Ids alone, in list order, keep a long catalogue on one line; an empty list prints "[]".
std::string entriesText(const std::vector<LoRAEntry>& entries) {
    std::vector<std::string> ids;
    for (const LoRAEntry& entry : entries) ids.push_back(entry.id);
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

std::string categoriesText(const std::vector<LoRACategory>& categories) {
    std::vector<std::string> ids;
    for (const LoRACategory& category : categories) ids.push_back(category.id);
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

// The map is walked in key order, so equal contents give equal text however they were inserted.
std::string guideImagesText(const std::map<GuideImageMode, SendableCGImage>& images) {
    std::vector<std::string> entries;
    for (const auto& [mode, image] : images) entries.push_back(mode.rawValue() + ": " + state_text::image(image));
    // Doubled braces print as single ones, so an empty map gives "{}".
    return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

// Gives the number of bytes in place of the picture data.
std::string generatedImageText(const std::optional<GeneratedImage>& image) {
    if (!image) return state_text::none;
    return fmt::format("{} \"{}\" {}x{}, {} steps, {} bytes", image->id, image->prompt, image->width, image->height,
                       image->steps, image->imageData.size());
}

// Newest first, since Generate inserts a new prompt at the front.
std::string historyText(const std::vector<std::string>& prompts) {
    std::vector<std::string> quoted;
    for (const std::string& prompt : prompts) quoted.push_back(state_text::text(prompt));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// Numbers follow the format settings of the stream passed in. With the default six significant
// digits 0.1234567 prints as 0.123457, so two states that differ further down look the same.
std::ostream& operator<<(std::ostream& os, const GenerationFeature::State& s) {
    namespace t = state_text;
    // Spells out booleans without switching the caller's stream to `boolalpha`, which would stay
    // set afterwards.
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    os << "prompt: " << t::text(s.prompt) << "\n";
    os << "negativePrompt: " << t::text(s.negativePrompt) << "\n";
    os << "width: " << s.width << "\n";
    os << "height: " << s.height << "\n";
    os << "steps: " << s.steps << "\n";
    os << "guidanceScale: " << s.guidanceScale << "\n";
    os << "seed: " << t::text(s.seed) << "\n";
    os << "selectedPreset: " << s.selectedPreset.rawValue() << "\n";
    os << "selectedModel: " << s.selectedModel.rawValue() << "\n";
    os << "lastNonBaseModel: " << s.lastNonBaseModel.rawValue() << "\n";
    os << "lastNonBaseSteps: " << s.lastNonBaseSteps << "\n";
    os << "lastNonBaseGuidanceScale: " << s.lastNonBaseGuidanceScale << "\n";
    os << "selectedLora: " << entryText(s.selectedLora) << "\n";
    os << "loraScale: " << s.loraScale << "\n";
    os << "availableLoras: " << entriesText(s.availableLoras) << "\n";
    os << "loraCategories: " << categoriesText(s.loraCategories) << "\n";
    os << "isLoadingCatalog: " << flag(s.isLoadingCatalog) << "\n";
    os << "loraFileValidated: " << flag(s.loraFileValidated) << "\n";
    os << "isShowingStyleImportSheet: " << flag(s.isShowingStyleImportSheet) << "\n";
    os << "pendingStyleImportURL: " << t::path(s.pendingStyleImportURL) << "\n";
    os << "pendingStyleImportName: " << t::text(s.pendingStyleImportName) << "\n";
    os << "pendingStyleImportCategory: " << t::text(s.pendingStyleImportCategory) << "\n";
    os << "styleImportError: " << t::text(s.styleImportError) << "\n";
    os << "offlineModeEnabled: " << flag(s.offlineModeEnabled) << "\n";
    os << "promptEnhancementEnabled: " << flag(s.promptEnhancementEnabled) << "\n";
    os << "enhancePrompt: " << flag(s.enhancePrompt) << "\n";
    os << "enhanceMaxTokens: " << s.enhanceMaxTokens << "\n";
    os << "enhancedPromptPreview: " << t::text(s.enhancedPromptPreview) << "\n";
    os << "didEnhancePromptThisGeneration: " << flag(s.didEnhancePromptThisGeneration) << "\n";
    os << "controlNetRepo8bit: " << t::text(s.controlNetRepo8bit) << "\n";
    os << "controlNetFile8bit: " << t::text(s.controlNetFile8bit) << "\n";
    os << "controlNetRepoFull: " << t::text(s.controlNetRepoFull) << "\n";
    os << "controlNetFileFull: " << t::text(s.controlNetFileFull) << "\n";
    os << "guideImage: " << t::image(s.guideImage) << "\n";
    os << "guideImageURL: " << t::path(s.guideImageURL) << "\n";
    os << "guideStrength: " << s.guideStrength << "\n";
    os << "selectedGuideMode: " << s.selectedGuideMode.rawValue() << "\n";
    os << "processedGuideImages: " << guideImagesText(s.processedGuideImages) << "\n";
    // The request and its missing-guide check look up the selected mode in this map, not in the
    // one above.
    os << "processedGuideCGImages: " << guideImagesText(s.processedGuideCGImages) << "\n";
    os << "isProcessingGuideImage: " << flag(s.isProcessingGuideImage) << "\n";
    os << "guideImageOriginalSize: " << t::size(s.guideImageOriginalSize) << "\n";
    os << "guideImageProcessedSize: " << t::size(s.guideImageProcessedSize) << "\n";
    os << "guideImageWasResized: " << flag(s.guideImageWasResized) << "\n";
    os << "isInpaintingEnabled: " << flag(s.isInpaintingEnabled) << "\n";
    os << "inpaintSourceImage: " << t::image(s.inpaintSourceImage) << "\n";
    os << "inpaintSourceImageCG: " << t::image(s.inpaintSourceImageCG) << "\n";
    os << "inpaintSourceImageURL: " << t::path(s.inpaintSourceImageURL) << "\n";
    os << "maskImage: " << t::image(s.maskImage) << "\n";
    os << "maskImageCG: " << t::image(s.maskImageCG) << "\n";
    os << "isPaintingMask: " << flag(s.isPaintingMask) << "\n";
    os << "maskBrushSize: " << s.maskBrushSize << "\n";
    os << "isProcessingInpaintSource: " << flag(s.isProcessingInpaintSource) << "\n";
    os << "inpaintSourceOriginalSize: " << t::size(s.inpaintSourceOriginalSize) << "\n";
    os << "inpaintSourceProcessedSize: " << t::size(s.inpaintSourceProcessedSize) << "\n";
    os << "inpaintSourceWasResized: " << flag(s.inpaintSourceWasResized) << "\n";
    os << "inpaintingMode: " << s.inpaintingMode << "\n";
    if (s.inpaintingWizard) {
        // The wizard's own fields, indented under its line.
        std::ostringstream wizard;
        // Written to a string first, as the indent can only be added once the text is split into
        // lines. This new stream has default number formatting, whatever `os` uses.
        wizard << *s.inpaintingWizard;
        os << "inpaintingWizard:\n";
        std::istringstream lines(wizard.str());
        // `getline` drops the line break and yields no extra line after a final one, so no blank
        // indented line follows.
        for (std::string line; std::getline(lines, line);) os << "  " << line << "\n";
    } else {
        // Printed even when there is no wizard, so the field does not vanish from the text.
        os << "inpaintingWizard: " << t::none << "\n";
    }
    os << "isGenerating: " << flag(s.isGenerating) << "\n";
    os << "generationProgress: " << s.generationProgress << "\n";
    os << "generationStage: " << t::text(s.generationStage) << "\n";
    os << "generationStep: " << s.generationStep << "\n";
    os << "generationTotalSteps: " << s.generationTotalSteps << "\n";
    os << "downloadedBytes: " << s.downloadedBytes << "\n";
    os << "totalDownloadBytes: " << s.totalDownloadBytes << "\n";
    os << "currentImage: " << generatedImageText(s.currentImage) << "\n";
    os << "isSavingToGallery: " << flag(s.isSavingToGallery) << "\n";
    os << "savedImageId: " << t::text(s.savedImageId) << "\n";
    os << "errorMessage: " << t::text(s.errorMessage) << "\n";
    os << "promptHistory: " << historyText(s.promptHistory) << "\n";
    os << "showAdvancedSettings: " << flag(s.showAdvancedSettings) << "\n";
    // Goes up by one with each run that starts; reports bearing another number are ignored.
    os << "generationRunNumber: " << s.generationRunNumber << "\n";
    return os;
}

}  // namespace quorvane
