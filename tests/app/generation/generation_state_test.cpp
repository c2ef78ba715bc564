// The generation state's initial values, computed values and text form; the
// inpainting wizard's initial state.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "app/features/generation/generation_feature.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;

// The state is const, so each accessor called here has to work without changing it. Whoever
// changes a default in the state must change it here too.
TEST(GenerationStateTest, NewStateHoldsTheInitialValues) {
    const State state;
    EXPECT_FALSE(state.canGenerate());
    // An optional holding 0 would count as true and fail, so this asks for no seed at all, not for
    // a seed of zero.
    EXPECT_FALSE(state.seedValue());
    EXPECT_FALSE(state.hasInpaintingConfigured());
    EXPECT_FALSE(state.isDownloading());
    EXPECT_EQ(state.downloadProgressText(), "Downloading model...");
    EXPECT_EQ(state.pendingStyleImportCategory, "my-styles");
    EXPECT_EQ(state.width, 512);
    EXPECT_EQ(state.height, 512);
    EXPECT_EQ(state.selectedPreset, DimensionPreset::square512);
    EXPECT_EQ(state.selectedModel, ModelVariant::quantized8bit);
    EXPECT_EQ(state.steps, 9);
    EXPECT_EQ(state.controlNetRepo8bit, "velko/Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps-8bit");
    EXPECT_EQ(state.controlNetFile8bit, "model.safetensors");
    EXPECT_EQ(state.controlNetRepoFull, "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.1");
    EXPECT_EQ(state.controlNetFileFull, "Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps.safetensors");
    // 0.75 and 50.0 have exact binary forms, so plain equality is enough here and no tolerance is
    // needed.
    EXPECT_EQ(state.guideStrength, 0.75f);
    EXPECT_EQ(state.maskBrushSize, 50.0);
    EXPECT_EQ(state.enhanceMaxTokens, 512);
    EXPECT_EQ(state.inpaintingMode, GenerationFeature::InpaintingMode::pureInpainting);
    EXPECT_FALSE(state.inpaintingWizard);
}

// The prompt is not trimmed before it is judged: a single blank is enough to allow a run. A run in
// progress then blocks a second one, whatever the prompt holds.
TEST(GenerationStateTest, CanGenerateNeedsAPromptAndNoRun) {
    State state;
    state.prompt = " ";  // blanks count as a prompt
    EXPECT_TRUE(state.canGenerate());
    state.isGenerating = true;
    EXPECT_FALSE(state.canGenerate());
}

TEST(GenerationStateTest, SeedText) {
    struct Case {
        std::string text;
        // Empty means the text is refused, which keeps a refused text apart from a seed of 0.
        std::optional<std::uint64_t> value;
    };
    // Accepted text is one optional sign followed by ASCII digits and nothing else; leading zeros
    // are dropped, so "007" gives 7. A minus sign passes only before zero: "-00" gives 0, "-1"
    // gives nothing. The largest accepted number is 2^64 - 1; one more gives nothing instead of
    // wrapping round to 0.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"-0", 0},
        {"-00", 0},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-4", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"4.2", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic digits
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        State state;
        state.seed = c.text;
        // The seed is quoted in the failure message so that a leading or trailing blank can be
        // seen.
        EXPECT_EQ(state.seedValue(), c.value) << "seed \"" << c.text << "\"";
    }
}

TEST(GenerationStateTest, DownloadLine) {
    struct Case {
        std::string stage;
        double progress;
        std::int64_t downloaded;
        std::int64_t total;
        std::string text;
    };
    // C++ leaves the conversion of NaN, an infinity or a far too large double to an integer
    // undefined, so such progress must be caught before it becomes a percentage. The table expects
    // 0% for each of them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The ControlNet stage shows a percentage and ignores the two counts, even when they are 3 and
    // 12. The percentage is cut, not rounded: 0.999 gives 99%, so 100% has to wait for 1.0. The
    // other stages ignore the progress and show the counts, or the general line while the total is
    // 0.
    const std::vector<Case> cases = {
        {"Downloading ControlNet", 0.5, 0, 0, "Downloading ControlNet: 50%"},
        {"Downloading ControlNet", 0.999, 0, 0, "Downloading ControlNet: 99%"},
        {"Downloading ControlNet", 1.0, 0, 0, "Downloading ControlNet: 100%"},
        {"Downloading ControlNet", 0.0, 3, 12, "Downloading ControlNet: 0%"},
        {"Downloading ControlNet", nan, 0, 0, "Downloading ControlNet: 0%"},
        {"Downloading ControlNet", infinity, 0, 0, "Downloading ControlNet: 0%"},
        {"Downloading ControlNet", -infinity, 0, 0, "Downloading ControlNet: 0%"},
        {"Downloading ControlNet", 1e300, 0, 0, "Downloading ControlNet: 0%"},
        {"Downloading", 0.5, 0, 0, "Downloading model..."},
        {"Downloading", 0.5, 3, 12, "Downloading: 3/12 files"},
        {"Denoising", 0.5, 3, 12, "Downloading: 3/12 files"},
    };
    for (const Case& c : cases) {
        State state;
        state.generationStage = c.stage;
        state.generationProgress = c.progress;
        state.downloadedBytes = c.downloaded;
        state.totalDownloadBytes = c.total;
        EXPECT_EQ(state.downloadProgressText(), c.text) << c.stage << " " << c.progress;
    }
}

TEST(GenerationStateTest, DownloadingOnlyForTheExactStages) {
    for (const char* stage : {"Downloading", "Downloading ControlNet"}) {
        State state;
        state.generationStage = stage;
        EXPECT_TRUE(state.isDownloading()) << stage;
    }
    // The stage is compared whole and with its case: a small first letter, a trailing blank or the
    // general progress line itself does not count as a stage of downloading.
    for (const char* stage : {"downloading", "Downloading ", "Downloading model...", "", "Denoising"}) {
        State state;
        state.generationStage = stage;
        EXPECT_FALSE(state.isDownloading()) << stage;
    }
}

TEST(GenerationStateTest, InpaintingIsConfiguredByTheBitmapsWhileOn) {
    // The pixels are left unset because only the presence of an image is asked about, not its
    // content.
    const SendableCGImage bitmap(QImage(8, 8, QImage::Format_Grayscale8));
    State state;
    state.isInpaintingEnabled = true;
    state.inpaintSourceImage = bitmap;
    state.maskImage = bitmap;
    EXPECT_FALSE(state.hasInpaintingConfigured());  // display images only
    // One of the two bitmaps is not enough; the answer turns true only when the mask bitmap joins
    // it.
    state.inpaintSourceImageCG = bitmap;
    EXPECT_FALSE(state.hasInpaintingConfigured());
    state.maskImageCG = bitmap;
    EXPECT_TRUE(state.hasInpaintingConfigured());
    // Both bitmaps are still in the state here, so the switch alone turns the answer back to
    // false.
    state.isInpaintingEnabled = false;
    EXPECT_FALSE(state.hasInpaintingConfigured());
}

TEST(GenerationStateTest, ImagesCompareByIdentity) {
    const QImage pixels(4, 4, QImage::Format_Grayscale8);
    State a;
    State b;
    // Copying a QImage shares its pixel data, so both wrappers hold the same image although each
    // is built separately.
    a.guideImage = SendableNSImage(pixels);
    b.guideImage = SendableNSImage(pixels);
    EXPECT_EQ(a, b);
    // copy() makes a separate image with the same pixels. The states now differ, which shows that
    // the comparison does not look at pixel values.
    b.guideImage = SendableNSImage(pixels.copy());
    EXPECT_NE(a, b);
}

TEST(GenerationStateTest, TextShowsEveryFieldOnItsOwnLine) {
    State state;
    std::ostringstream text;
    text << state;
    const std::string lines = text.str();
    // Each field ends with a line break, so counting the breaks counts the fields. A field added
    // to the state has to be printed and this number raised.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 71);  // the form's 70 fields and the run number
    // The line break belongs to the searched text, so the value must end there and nothing may
    // follow it.
    EXPECT_NE(lines.find("inpaintingWizard: (none)\n"), std::string::npos);
    EXPECT_NE(lines.find("showAdvancedSettings: false\n"), std::string::npos);
    EXPECT_NE(lines.find("savedImageId: (none)\n"), std::string::npos);
    EXPECT_NE(lines.find("generationRunNumber: 0\n"), std::string::npos);
}

TEST(GenerationStateTest, InpaintingModeRawValues) {
    using Mode = GenerationFeature::InpaintingMode;
    // Stops the test on a wrong size, since the next line indexes into the list.
    ASSERT_EQ(Mode::allCases.size(), 2u);
    EXPECT_EQ(Mode::allCases[0], Mode::pureInpainting);
    EXPECT_EQ(Mode(Mode::controlGuidedInpainting).rawValue(), "controlGuidedInpainting");
    EXPECT_EQ(Mode::fromRawValue("pureInpainting"), Mode::pureInpainting);
    // Raw values are matched with their case; an unknown one gives an empty result.
    EXPECT_FALSE(Mode::fromRawValue("PureInpainting"));
}

TEST(InpaintingWizardStateTest, NewStateHoldsTheInitialValues) {
    using Wizard = InpaintingWizardFeature::State;
    const Wizard state;
    EXPECT_EQ(state.currentStep, Wizard::WizardStep::sourceImage);
    // Joined with "or", so a single image or address that is set makes the check fail.
    EXPECT_FALSE(state.sourceImage || state.sourceImageCG || state.sourceImageURL);
    EXPECT_FALSE(state.isProcessingSource);
    EXPECT_FALSE(state.sourceOriginalSize || state.sourceProcessedSize);
    EXPECT_FALSE(state.sourceWasResized);
    EXPECT_FALSE(state.maskImageCG || state.maskDisplayImage);
    EXPECT_EQ(state.brushSize, 50.0);
    EXPECT_EQ(state.currentTool, Wizard::MaskTool::brush);
    EXPECT_TRUE(state.undoStack.empty() && state.redoStack.empty());
    EXPECT_FALSE(state.isLoupeEnabled);
    EXPECT_EQ(state.loupeMagnification, 2.5);
    EXPECT_EQ(state.prompt, "");
}

}  // namespace
}  // namespace quorvane
