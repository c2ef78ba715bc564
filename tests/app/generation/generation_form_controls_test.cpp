// The generation reducer's composition and form controls, driven through the TestStore.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "app/features/generation/generation_feature.h"
#include "kit/store/test_store.h"
#include "tests/app/generation/generation_store_test.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;
using Action = GenerationFeature::Action;
using Store = testing::GenerationStore;

// Exercises the reducer for the form's plain inputs: size, seed, sliders, presets, model switches,
// prompt texts and bindings. Most tests send an action to a store and describe, in a closure, the
// edits that turn the previous state into the expected one; a field left out of the closure is
// expected to stay as it was. State carries over from one send to the next within a store, so the
// order of sends matters. An action that the reducer itself sends on is taken up with receive
// before the next send. The random seed is the exception and calls the reducer directly.
struct GenerationFormTest : testing::GenerationStoreTest {};

TEST_F(GenerationFormTest, TypedSizeIsKeptWithinWhatCanBeMadeAndAlwaysSelectsCustom) {
    Store store = makeStore();
    // The launch width is already 512, so only the preset changes here. The later sends find
    // custom selected and name just the size.
    store.send(GenerationFeature::WidthChanged{512}, [](State& s) { s.selectedPreset = DimensionPreset::custom; });
    // Typed widths are held between 64 and 2048: 10 becomes 64 and 5000 becomes 2048, while 2047
    // is kept exactly, so nothing is rounded to a multiple.
    store.send(GenerationFeature::WidthChanged{10}, [](State& s) { s.width = 64; });
    store.send(GenerationFeature::WidthChanged{5000}, [](State& s) { s.width = 2048; });
    store.send(GenerationFeature::WidthChanged{2047}, [](State& s) { s.width = 2047; });
    // Heights have the same limits. 65 and 2049 lie one step to either side of a bound: the first
    // is kept, the second falls back to 2048.
    store.send(GenerationFeature::HeightChanged{-7}, [](State& s) { s.height = 64; });
    store.send(GenerationFeature::HeightChanged{65}, [](State& s) { s.height = 65; });
    store.send(GenerationFeature::HeightChanged{2049}, [](State& s) { s.height = 2048; });
}

TEST_F(GenerationFormTest, OnlyASeedNumberOrNothingIsTakenAsTheSeed) {
    struct Case {
        const char* typed;
        const char* kept;
    };
    // The largest accepted seed is 2^64 - 1, and one more would not fit in 64 bits. Rejected input
    // is dropped whole: "4 2" and "4.2" don't become 4, and a sign is refused even in front of a
    // valid number.
    const Case cases[] = {
        {"42", "42"},
        {"", ""},                                          // random
        {"18446744073709551615", "18446744073709551615"},  // the largest
        {"18446744073709551616", "7"},                     // one past it
        {"abc", "7"},
        {"4 2", "7"},
        {"-1", "7"},
        {"+5", "7"},
        {"4.2", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        State initial;
        // Starting from 7 makes a rejected input visible as the old seed surviving, which can't be
        // confused with the field being cleared.
        initial.seed = "7";
        Store store = makeStore(initial);
        store.send(GenerationFeature::SeedChanged{c.typed}, [&](State& s) { s.seed = c.kept; });
        // Whatever text is kept must also parse, so the cleared field is the one row without a
        // seed value.
        EXPECT_EQ(store.state().seedValue().has_value(), std::string(c.kept) != "");
    }
}

TEST_F(GenerationFormTest, ValuesAreClampedToTheirRanges) {
    struct Case {
        const char* name;
        Action action;
        std::function<void(State&)> change;
    };
    // The rows give these ranges: steps 1 to 50, guidance 0 to 20, enhancement tokens 64 to 1024
    // and brush size 5 to 200. A value outside goes to the nearer bound and isn't refused; 30
    // steps and guidance 3.5 show that values inside pass unchanged.
    const std::vector<Case> cases = {
        {"steps 0", GenerationFeature::StepsChanged{0}, [](State& s) { s.steps = 1; }},
        {"steps -3", GenerationFeature::StepsChanged{-3}, [](State& s) { s.steps = 1; }},
        {"steps 51", GenerationFeature::StepsChanged{51}, [](State& s) { s.steps = 50; }},
        {"steps 30", GenerationFeature::StepsChanged{30}, [](State& s) { s.steps = 30; }},
        {"guidance -0.5", GenerationFeature::GuidanceScaleChanged{-0.5f}, [](State& s) { s.guidanceScale = 0.0f; }},
        {"guidance 20.5", GenerationFeature::GuidanceScaleChanged{20.5f}, [](State& s) { s.guidanceScale = 20.0f; }},
        {"guidance 3.5", GenerationFeature::GuidanceScaleChanged{3.5f}, [](State& s) { s.guidanceScale = 3.5f; }},
        {"tokens 10", GenerationFeature::EnhanceMaxTokensChanged{10}, [](State& s) { s.enhanceMaxTokens = 64; }},
        {"tokens 4096", GenerationFeature::EnhanceMaxTokensChanged{4096}, [](State& s) { s.enhanceMaxTokens = 1024; }},
        {"brush 2", GenerationFeature::MaskBrushSizeChanged{2.0}, [](State& s) { s.maskBrushSize = 5.0; }},
        {"brush 500", GenerationFeature::MaskBrushSizeChanged{500.0}, [](State& s) { s.maskBrushSize = 200.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row keeps one row's result from becoming the next row's starting
        // value.
        Store store = makeStore();
        store.send(c.action, c.change);
    }
}

TEST_F(GenerationFormTest, PresetSetsItsSizeExceptCustom) {
    Store store = makeStore();
    // The size belongs to the preset and can't be worked out from its name: 640 by 1152 is 5:9,
    // close to 9:16 but not equal to it.
    store.send(GenerationFeature::PresetSelected{DimensionPreset::portrait9x16}, [](State& s) {
        s.selectedPreset = DimensionPreset::portrait9x16;
        s.width = 640;
        s.height = 1152;
    });
    // Custom has no size of its own, so 640 by 1152 stays in place.
    store.send(GenerationFeature::PresetSelected{DimensionPreset::custom},
               [](State& s) { s.selectedPreset = DimensionPreset::custom; });
}

TEST_F(GenerationFormTest, BaseModelSwitchRemembersAndRestoresTheTurboSettings) {
    State initial;
    initial.selectedModel = ModelVariant::full;
    // 12 steps differ from the launch value of 9, so getting 12 back later proves that the
    // remembered number was used and not the default.
    initial.steps = 12;
    initial.guidanceScale = 0.0f;
    Store store = makeStore(initial);
    // The old model, steps and guidance are saved before they are overwritten with the base
    // model's 50 steps and guidance 4. Overwriting first would save the base values as the ones to
    // return to.
    store.send(GenerationFeature::BaseModelToggled{true}, [](State& s) {
        s.lastNonBaseModel = ModelVariant::full;
        s.lastNonBaseSteps = 12;
        s.lastNonBaseGuidanceScale = 0.0f;
        s.selectedModel = ModelVariant::baseQuantized8bit;
        s.steps = 50;
        s.guidanceScale = 4.0f;
    });
    // The toggle sends the selection on as an action of its own. The model is already set by then,
    // so no state change is expected.
    store.receive(GenerationFeature::ModelSelected{ModelVariant::baseQuantized8bit});
    // The remembered fields are read but not emptied, which is why the closure leaves them out.
    store.send(GenerationFeature::BaseModelToggled{false}, [](State& s) {
        s.selectedModel = ModelVariant::full;
        s.steps = 12;
        s.guidanceScale = 0.0f;
    });
    store.receive(GenerationFeature::ModelSelected{ModelVariant::full});
}

TEST_F(GenerationFormTest, BaseModelSwitchFromABaseModelKeepsTheRememberedValues) {
    State initial;
    initial.selectedModel = ModelVariant::baseFull;
    initial.steps = 30;
    initial.guidanceScale = 5.0f;
    Store store = makeStore(initial);
    // The model being left is itself a base model, so its 30 steps and guidance 5 are not saved;
    // no lastNonBase field appears among the changes.
    store.send(GenerationFeature::BaseModelToggled{true}, [](State& s) {
        s.selectedModel = ModelVariant::baseQuantized8bit;
        s.steps = 50;
        s.guidanceScale = 4.0f;
    });
    store.receive(GenerationFeature::ModelSelected{ModelVariant::baseQuantized8bit});
    // Off before any Turbo model was remembered: the launch values.
    store.send(GenerationFeature::BaseModelToggled{false}, [](State& s) {
        // With nothing saved, the switch goes to the quantized model with 9 steps and guidance 0,
        // and not back to the 30 and 5 this test began with.
        s.selectedModel = ModelVariant::quantized8bit;
        s.steps = 9;
        s.guidanceScale = 0.0f;
    });
    store.receive(GenerationFeature::ModelSelected{ModelVariant::quantized8bit});
}

TEST_F(GenerationFormTest, ModelPickerChangesOnlyTheModel) {
    State initial;
    initial.steps = 12;
    initial.guidanceScale = 1.5f;
    Store store = makeStore(initial);
    // Unlike the base model toggle, picking a model leaves 12 steps and guidance 1.5 alone, even
    // when a base model is picked.
    store.send(GenerationFeature::ModelSelected{ModelVariant::baseFull},
               [](State& s) { s.selectedModel = ModelVariant::baseFull; });
}

TEST_F(GenerationFormTest, PromptEnhancementSwitches) {
    State initial;
    initial.promptEnhancementEnabled = true;
    initial.enhancePrompt = true;
    initial.enhancedPromptPreview = "a brighter cat";
    Store store = makeStore(initial);
    store.send(GenerationFeature::SetPromptEnhancementEnabled{false}, [](State& s) {
        s.promptEnhancementEnabled = false;
        s.enhancePrompt = false;  // the preview stays
    });
    // The toggle is accepted although prompt enhancement was switched off just before; the two
    // flags are only tied together when the feature is switched off.
    store.send(GenerationFeature::EnhancePromptToggled{true}, [](State& s) { s.enhancePrompt = true; });
    store.send(GenerationFeature::EnhancePromptToggled{false}, [](State& s) {
        s.enhancePrompt = false;
        s.enhancedPromptPreview.reset();
    });
    // A preview is stored as it arrives, even with both switches off.
    store.send(GenerationFeature::EnhancedPromptReceived{"x"}, [](State& s) { s.enhancedPromptPreview = "x"; });
}

TEST_F(GenerationFormTest, TextsAndSettingsAreStoredAsGiven) {
    State initial;
    initial.seed = "7";
    initial.promptHistory = {"old"};
    Store store = makeStore(initial);
    // The surrounding spaces are kept: the reducer doesn't trim the prompt.
    store.send(GenerationFeature::PromptChanged{" a cat "}, [](State& s) { s.prompt = " a cat "; });
    store.send(GenerationFeature::NegativePromptChanged{"blur"}, [](State& s) { s.negativePrompt = "blur"; });
    store.send(GenerationFeature::SeedChanged{"42"}, [](State& s) { s.seed = "42"; });
    store.send(GenerationFeature::ClearPrompt{}, [](State& s) {
        s.prompt.clear();
        s.negativePrompt.clear();  // seed and history stay
    });
    store.send(GenerationFeature::SetOfflineModeEnabled{true}, [](State& s) { s.offlineModeEnabled = true; });
    // The four strings go repository then file, first for the 8-bit variant and then for the full
    // one. As all four have the same type, a swapped pair would compile, and only the differing
    // values here would reveal it.
    store.send(GenerationFeature::SetControlNetSettings{"r8", "f8", "", "ff"}, [](State& s) {
        s.controlNetRepo8bit = "r8";
        s.controlNetFile8bit = "f8";
        s.controlNetRepoFull = "";
        s.controlNetFileFull = "ff";
    });
    store.send(GenerationFeature::ToggleAdvancedSettings{}, [](State& s) { s.showAdvancedSettings = true; });
    store.send(GenerationFeature::ToggleAdvancedSettings{}, [](State& s) { s.showAdvancedSettings = false; });
}

TEST_F(GenerationFormTest, BindingWritesItsFieldOnly) {
    Store store = makeStore();
    store.send(kit::store::BindingAction<State>(&State::pendingStyleImportName, "Ink"),
               [](State& s) { s.pendingStyleImportName = "Ink"; });
    // 400 is beyond the 50 steps that StepsChanged allows. A binding writes straight to its field,
    // so the clamping of that action doesn't apply.
    store.send(kit::store::BindingAction<State>(&State::steps, std::int64_t{400}), [](State& s) { s.steps = 400; });
}

TEST_F(GenerationFormTest, RandomSeedIsAFull64BitNumberThatReadsBack) {
    std::set<std::string> seen;
    bool above32Bits = false;
    for (int i = 0; i < 64; ++i) {
        State state;
        // The outcome is random and can't be described in advance for a store, so the reducer is
        // called directly and the properties of its result are checked. It must also return no
        // effect.
        EXPECT_TRUE(feature.reduce(state, GenerationFeature::RandomizeSeed{}).isNone());
        ASSERT_FALSE(state.seed.empty());
        // A leading zero is allowed only for the number 0 itself, since the round trip through
        // std::to_string below would lose it.
        EXPECT_TRUE(state.seed == "0" || state.seed.front() != '0') << state.seed;
        ASSERT_TRUE(state.seedValue()) << state.seed;
        EXPECT_EQ(std::to_string(*state.seedValue()), state.seed);
        // A generator limited to 32 bits could never pass 4294967295. With even draws over 64
        // bits, the chance that 64 of them all stay below that is negligible, so one larger value
        // in the whole loop is enough.
        above32Bits = above32Bits || *state.seedValue() > 0xFFFFFFFFull;
        seen.insert(state.seed);
    }
    EXPECT_TRUE(above32Bits);
    // At least 61 of the 64 seeds must differ, which leaves room for up to three repeats while
    // still catching a fixed or barely varying seed.
    EXPECT_GT(seen.size(), 60u);
}

TEST_F(GenerationFormTest, DismissingThePresentedWizardRemovesIt) {
    using Wizard = InpaintingWizardFeature;
    State initial;
    // The dismissal needs a presented wizard to act on, so one is put into the starting state.
    initial.inpaintingWizard = Wizard::State{};
    Store store = makeStore(initial);
    store.send(GenerationFeature::InpaintingWizard{kit::store::PresentationAction<Wizard::Action>::dismiss()},
               [](State& s) { s.inpaintingWizard.dismiss(); });
}

}  // namespace
}  // namespace quorvane
