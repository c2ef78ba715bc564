/*
 * Checks how the next token is picked from logits and how the finished text is read. The sampler
 * first weakens tokens seen in a recent window, then takes the largest logit at temperature 0 or
 * draws at random otherwise, optionally from the smallest set of likely tokens. Random parts are
 * seeded, so the tests can compare runs or collect the tokens that occur. The last test separates
 * the answer from the reasoning before it.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/model/text_encoder/llm_generation/prompt_enhancement.h"
#include "engine/model/text_encoder/llm_generation/sampling.h"
#include "tests/support/array_values.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

TEST(RepetitionPenalty, PenalisesEachDistinctRecentTokenOnce) {
    struct Case {
        const char* name;
        std::vector<int> tokens;
        float penalty;
        std::vector<float> expected;
    };
    // With a penalty of 1.05, a positive 2.1 is divided to 2.0 and a negative -2.0 is multiplied
    // to -2.1, so both move down. Dividing the negative one would raise it instead.
    const std::vector<float> logits{2.1f, -2.0f, 1.0f, 0.0f};
    for (const Case& c : {
             Case{"positive divided, negative multiplied", {0, 1}, 1.05f, {2.0f, -2.1f, 1.0f, 0.0f}},
             Case{"a token seen three times counts once", {0, 0, 0}, 1.05f, {2.0f, -2.0f, 1.0f, 0.0f}},
             Case{"zero stays zero", {3}, 1.05f, {2.1f, -2.0f, 1.0f, 0.0f}},
             Case{"penalty 1 changes nothing", {0, 1}, 1.0f, {2.1f, -2.0f, 1.0f, 0.0f}},
             Case{"no tokens change nothing", {}, 1.05f, {2.1f, -2.0f, 1.0f, 0.0f}},
         }) {
        // The penalty changes its input, so each case needs a fresh array made from the untouched
        // vector.
        auto a = mx::array(logits.data(), {4});
        auto result = applyRepetitionPenalty(a, c.tokens, c.penalty);
        auto got = quorvane::testing::values(result);
        auto written = quorvane::testing::values(a);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.expected[i], 1e-5f) << c.name << " at " << i;
            EXPECT_EQ(got[i], written[i]) << c.name << ": the result is written into the given logits";
        }
    }
}

TEST(SampleToken, PenaltyLooksOnlyAtTheRecentWindow) {
    // Token 0 barely leads; a penalty on it hands the greedy choice to token 1.
    auto logits = mx::array({2.0f, 1.95f, -1.0f});
    // The final 2 is the window length. Penalised, token 0 drops from 2.0 to about 1.905, just
    // below the 1.95 of token 1.
    GenerationConfig config{0, 0.0f, 1.0f, 1.05f, 2};
    EXPECT_EQ(sampleToken(logits, config, {0, 2, 2}), 0);  // 0 is outside the last two
    EXPECT_EQ(sampleToken(logits, config, {2, 0}), 1);
    config.repetitionPenalty.reset();
    EXPECT_EQ(sampleToken(logits, config, {2, 0}), 0);
}

TEST(SampleToken, TemperatureZeroIsGreedyWhateverTopPSays) {
    auto logits = mx::array({0.1f, 3.0f, 2.9f, -1.0f});
    for (float topP : {0.0f, 0.5f, 0.9f, 1.0f}) {
        // The seed changes with topP, and the answer must still be the same, since nothing is
        // drawn at temperature 0.
        mx::random::seed(topP * 100);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sampleToken(logits, {0, 0.0f, topP}, {}), 1) << topP;
    }
}

TEST(SampleToken, SeededDrawsRepeat) {
    auto logits = mx::array({0.0f, 0.5f, 1.0f, 0.2f, 0.7f});
    for (GenerationConfig config :
         {GenerationConfig{0, 0.8f, 1.0f}, GenerationConfig{0, 0.8f, 0.0f}, GenerationConfig{0, 0.8f, 0.9f}}) {
        auto draws = [&] {
            mx::random::seed(1234);
            std::vector<int> out;
            for (int i = 0; i < 30; ++i) out.push_back(sampleToken(logits, config, {}));
            return out;
        };
        auto first = draws();
        EXPECT_EQ(first, draws()) << "topP " << config.topP;
        // More than one distinct token in 30 draws shows that sampling really took place. That
        // includes topP 0, which does not reduce the choice to a single token here.
        EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 1u) << "topP " << config.topP;
    }
}

TEST(TopPSample, DrawsFromTheSmallestSetHoldingTheMass) {
    // Ascending 0.05, 0.15, 0.3, 0.5: running sums 0.05, 0.2, 0.5, 1.0; with
    // topP 0.6 only sums above 0.4 stay, that is tokens 2 and 0.
    std::vector<float> p{0.5f, 0.05f, 0.3f, 0.15f};
    std::vector<float> logits;
    // Softmax undoes the logarithm at temperature 1, so these logits give back exactly the
    // probabilities listed above.
    for (float v : p) logits.push_back(std::log(v));
    auto a = mx::array(logits.data(), {4});
    mx::random::seed(5);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) seen.insert(topPSample(a, 1.0f, 0.6f));
    // Over 200 draws both kept tokens, with 0.5 and 0.3 of the mass, are practically certain to
    // appear, while tokens 1 and 3 must not appear at all.
    EXPECT_EQ(seen, (std::set<int>{0, 2}));
    // bfloat16 logits are accepted.
    auto b = mx::astype(a, mx::bfloat16);
    int drawn = topPSample(b, 1.0f, 0.6f);
    EXPECT_TRUE(drawn == 0 || drawn == 2);
}

TEST(PromptEnhancementAnswer, ReadsTheTextAfterTheReasoning) {
    struct Case {
        const char* name;
        std::string decoded;
        std::string expected;
    };
    // The text is split at the first closing marker and the answer is trimmed; a later marker
    // stays in it. An opened block that never closes gives an empty answer, while text without
    // markers keeps even its outer spaces.
    for (const Case& c : {
             Case{"reasoning then answer", "<think>\nthe cat, the light\n</think>\n\nA grey cat on a sill.",
                  "A grey cat on a sill."},
             Case{"two closing markers", "<think>a</think> first </think> second ", "first </think> second"},
             Case{"unfinished reasoning", "<think>still thinking about the cat", ""},
             Case{"no markers kept exactly", "  A red fox.\n", "  A red fox.\n"},
             Case{"empty", "", ""},
         }) {
        EXPECT_EQ(prompt_enhancement::answerFromDecoded(c.decoded), c.expected) << c.name;
    }
}

}  // namespace
