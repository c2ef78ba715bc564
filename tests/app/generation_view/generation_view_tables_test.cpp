// The generation screen's fixed tables and computed texts: example prompts,
// "Use this", the status line and the progress figures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/preset_prompt.h"
#include "app/ui/components/generation_view/prompt_section.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;

// Checks the pure functions behind the generation screen against tables of literal cases, without
// a store or an event loop. The preset tests read the prompt table and its category filter, the
// prompt test puts enhanced texts through the quote stripping, and the button tests fill a fresh
// State and compare the texts and figures computed from it. The table loops name the current row
// in a trace, so a failure tells which case broke. The helper here reduces presets to their titles
// in order, so comparing its result checks both selection and order.
std::vector<std::string> titles(const std::vector<PresetPrompt>& presets) {
    std::vector<std::string> result;
    for (const PresetPrompt& preset : presets) result.push_back(preset.title);
    return result;
}

TEST(PresetPromptTest, CategoriesAreSortedByCodePoint) {
    EXPECT_EQ(PresetPrompt::categories(),
              (std::vector<std::string>{"Animals", "Art", "Fantasy", "Food", "Nature", "Urban"}));
}

TEST(PresetPromptTest, PresetsForACategoryMatchExactlyInTableOrder) {
    struct Case {
        const char* category;
        std::vector<std::string> titles;
    };
    // The filter is exact and case-sensitive: "nature" finds nothing although "Nature" has three
    // entries. An unknown or empty category gives an empty list, not an error or the whole table.
    const std::vector<Case> cases = {
        {"Nature", {"Sunset Mountains", "Enchanted Forest", "Ocean Waves"}},
        {"Food", {"Gourmet Dish"}},
        {"nature", {}},
        {"Space", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        EXPECT_EQ(titles(PresetPrompt::presets(c.category)), c.titles);
    }
}

TEST(PresetPromptTest, FifteenEntriesWithDistinctIdsAndTextsAsWritten) {
    const auto& table = PresetPrompt::presets();
    // Stops the test on a wrong size, because the lines below index into the table.
    ASSERT_EQ(table.size(), 15u);
    std::set<std::string> ids;
    // A set drops duplicates, so two presets sharing an id would leave fewer than 15 entries.
    for (const PresetPrompt& preset : table) ids.insert(preset.id);
    EXPECT_EQ(ids.size(), 15u);
    EXPECT_EQ(table[0].id.size(), 36u);
    EXPECT_EQ(&PresetPrompt::presets(), &table);  // built once
    EXPECT_NE(table[0].prompt.find("snow-capped peaks"), std::string::npos);
    // The index counts within the filtered category, so this pins the third Fantasy entry, not the
    // third of the table.
    EXPECT_NE(PresetPrompt::presets("Fantasy")[2].prompt.find("An ancient wizard's study"), std::string::npos);
    EXPECT_EQ(PresetPrompt::presets("Food")[0].prompt,
              "An elegant gourmet dish beautifully plated, professional food photography, shallow depth of field, "
              "soft studio lighting, michelin star quality presentation");
}

TEST(PromptSectionTest, UseThisStripsOnePairOfEnclosingQuotes) {
    struct Case {
        const char* enhanced;
        const char* prompt;
    };
    // Quotes go only when they enclose something: three quote characters leave the middle one,
    // while two stay as they are, so the prompt never becomes empty that way. A lone quote is not
    // a pair, and inner quotes are kept.
    const std::vector<Case> cases = {
        {"\"a\"", "a"},
        {"\"a \"fox\" b\"", "a \"fox\" b"},
        {"\"\"\"", "\""},
        {"\"\"", "\"\""},
        {"\"a", "\"a"},
        {"a\"", "a\""},
        {"\"", "\""},
        {"", ""},
        {"plain text", "plain text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enhanced);
        EXPECT_EQ(PromptSection::promptFromEnhancedText(c.enhanced), c.prompt);
    }
}

TEST(GenerateButtonTest, StageTexts) {
    struct Case {
        const char* stage;
        const char* shown;
    };
    // Matching is case-sensitive, and a stage without a text of its own is shown as it came, as
    // with "Decoding" and "denoising". "Loading ControlNet" and "Loading text encoder" differ from
    // the other loading stages, so a general rule for loading must not catch them first.
    const std::vector<Case> cases = {
        {"Denoising", "Creating image..."},
        {"Loading transformer", "Loading model..."},
        {"Loading VAE", "Loading model..."},
        {"Loading ControlNet", "Preparing..."},
        {"Loading LoRA", "Loading model..."},
        {"Reloading weights", "Loading model..."},
        {"Loading text encoder", "Processing prompt..."},
        {"Encoding Prompt", "Processing prompt..."},
        {"Enhancing prompt", "Enhancing your prompt..."},
        {"Prompt enhanced", "Prompt enhanced..."},
        {"Starting...", "Starting..."},
        {"Decoding", "Decoding"},
        {"Encoding text", "Encoding text"},
        {"denoising", "denoising"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        State state;
        state.generationStage = c.stage;
        EXPECT_EQ(GenerateButton::progressText(state), c.shown);
        EXPECT_EQ(GenerateButton::downloadNote(state), "");
    }
}

TEST(GenerateButtonTest, DownloadsShowTheDownloadLineAndNote) {
    struct Case {
        const char* stage;
        std::int64_t done, total;
        double progress;
        const char* text;
        const char* note;
    };
    // With a total of 0 there is no count to show, so the text falls back to the general line. The
    // ControlNet download ignores its counts: 1 of 4 files with progress 0.42 reads 42%, not 25%.
    const std::vector<Case> cases = {
        {"Downloading", 3, 12, 0.1, "Downloading: 3/12 files", "Downloading AI model (one-time setup)"},
        {"Downloading", 0, 0, 0.1, "Downloading model...", "Downloading AI model (one-time setup)"},
        {"Downloading ControlNet", 1, 4, 0.42, "Downloading ControlNet: 42%",
         "Downloading ControlNet weights (one-time setup)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        State state;
        state.generationStage = c.stage;
        state.downloadedBytes = c.done;
        state.totalDownloadBytes = c.total;
        state.generationProgress = c.progress;
        EXPECT_EQ(GenerateButton::progressText(state), c.text);
        EXPECT_EQ(GenerateButton::downloadNote(state), c.note);
    }
}

TEST(GenerateButtonTest, BarAndPercentage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* stage;
        std::int64_t done, total;  // files while downloading, steps while denoising
        double progress;
        double value;  // NaN where the value is the reported progress as it is
        double bar;
        const char* percent;
    };
    // Counts win over the reported progress when their total is above 0: 3 of 12 gives 0.25
    // although 0.9 was reported. Percentages are cut, not rounded, so 0.999 reads 99%. The bar
    // stays at 0 for negative and non-finite values, while the percentage keeps the sign of -0.5.
    const std::vector<Case> cases = {
        {"download 3/12", "Downloading", 3, 12, 0.9, 0.25, 0.25, "25%"},
        {"download total 0", "Downloading", 3, 0, 0.4, 0.4, 0.4, "40%"},
        {"control download total 0", "Downloading ControlNet", 0, 0, 0.3, 0.3, 0.3, "30%"},
        {"denoising 3/9", "Denoising", 3, 9, 0.9, 1.0 / 3, 1.0 / 3, "33%"},
        {"denoising total 0", "Denoising", 3, 0, 0.6, 0.6, 0.6, "60%"},
        {"other stage uses progress", "Decoding", 3, 9, 0.999, 0.999, 0.999, "99%"},
        {"done", "Decoding", 0, 0, 1.0, 1.0, 1.0, "100%"},
        {"NaN", "Decoding", 0, 0, nan, nan, 0.0, "0%"},
        {"infinity", "Decoding", 0, 0, inf, inf, 0.0, "0%"},
        {"below 0", "Decoding", 0, 0, -0.5, -0.5, 0.0, "-50%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.generationStage = c.stage;
        state.generationProgress = c.progress;
        // isDownloading reads the state, so the stage has to be set before this choice of fields.
        if (state.isDownloading()) {
            state.downloadedBytes = c.done;
            state.totalDownloadBytes = c.total;
        } else {
            state.generationStep = c.done;
            state.generationTotalSteps = c.total;
        }
        const double value = GenerateButton::progressValue(state);
        // NaN equals nothing, itself included, so it needs its own check; the infinity row passes
        // through the ordinary comparison.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_DOUBLE_EQ(value, c.value);
        }
        EXPECT_DOUBLE_EQ(GenerateButton::barFraction(value), c.bar);
        EXPECT_EQ(GenerateButton::percentText(value), c.percent);
    }
}

}  // namespace
}  // namespace quorvane
