// The text encoder against transformers' Qwen3 on the same seeded weights
// (scripts/make_text_encoder_goldens.py writes the goldens).

#include <fstream>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/text_encoder/host_values.h"
#include "engine/model/text_encoder/llm_generation/kv_cache_simple.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/support/z_image_model_configs.h"
#include "kit/base/cancellation.h"
#include "kit/nn/quantized_embedding.h"
#include "tests/support/array_values.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

const std::string dataDir = std::string(QUORVANE_TEST_DATA) + "/text_encoder/";

// Casting both sides lets bfloat16 results be measured against float32 references. A shape
// mismatch is recorded but does not stop the function, so the subtraction still runs.
float maxDifference(const mx::array& a, const mx::array& b) {
    EXPECT_EQ(a.shape(), b.shape());
    return quorvane::testing::maxAbsDifference(mx::astype(a, mx::float32), mx::astype(b, mx::float32));
}

/// Right-pads rows of ids with 0 to `length`, with the matching mask.
std::pair<mx::array, mx::array> padded(const std::vector<mx::array>& rows, int length) {
    // Each row comes in as [1, n] and the results are [rows, length]. The length must be at least
    // that of the longest row, because the zero filler cannot have a negative size.
    std::vector<mx::array> ids, masks;
    for (const auto& row : rows) {
        int n = row.shape(1);
        ids.push_back(mx::concatenate({mx::reshape(row, {n}), mx::zeros({length - n}, mx::int32)}, 0));
        masks.push_back(mx::concatenate({mx::ones({n}, mx::int32), mx::zeros({length - n}, mx::int32)}, 0));
    }
    return {mx::stack(ids, 0), mx::stack(masks, 0)};
}

// The configuration and the reference tensors are read once for the suite and only read
// afterwards. Each test builds its own model, since some of them swap modules or load another
// dtype.
class QwenTextEncoderGolden : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream file(dataDir + "qwen3_tiny_config.json");
        auto c = ZImageTextEncoderConfig::decode(nlohmann::json::parse(file));
        // The values are matched to fields by position, so their order has to follow the struct.
        // The 0 near the end is the number of leading tokens that encode drops by default.
        configuration = new QwenTextEncoderConfiguration{int(c.vocabSize),
                                                         int(c.hiddenSize),
                                                         int(c.numHiddenLayers),
                                                         int(c.numAttentionHeads),
                                                         int(c.numKeyValueHeads),
                                                         int(c.intermediateSize),
                                                         c.ropeTheta,
                                                         int(c.maxPositionEmbeddings),
                                                         c.rmsNormEps,
                                                         0,
                                                         int(c.headDim)};
        golden = new std::unordered_map<std::string, mx::array>(
            mx::load_safetensors(dataDir + "qwen3_tiny_golden.safetensors").first);
    }
    static void TearDownTestSuite() {
        delete configuration;
        delete golden;
    }

    /// A text encoder holding the reference weights ("model." → "encoder."), every
    /// parameter set and every checkpoint name used.
    static std::shared_ptr<QwenTextEncoder> loadEncoder(mx::Dtype dtype = mx::float32) {
        auto model = std::make_shared<QwenTextEncoder>(*configuration);
        std::map<std::string, mx::array> weights;
        for (auto& [name, tensor] : mx::load_safetensors(dataDir + "qwen3_tiny.safetensors").first) {
            // The substr below cuts six characters blindly, the length of "model.", so a name
            // without that prefix would be mangled.
            EXPECT_EQ(name.rfind("model.", 0), 0u) << name;
            weights.emplace("encoder." + name.substr(6), mx::astype(tensor, dtype));
        }
        // The strict flags make an incomplete load fail here. Otherwise a parameter left at its
        // initial value would appear only as a puzzling numeric difference later.
        model->update(weights, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet |
                                   kit::nn::UpdateCheck::noUnusedKeys);
        return model;
    }

    // The reference stays valid until the suite is torn down. An unknown key throws instead of
    // adding an empty entry.
    static const mx::array& g(const std::string& key) { return golden->at(key); }

    static inline QwenTextEncoderConfiguration* configuration = nullptr;
    static inline std::unordered_map<std::string, mx::array>* golden = nullptr;
};

TEST_F(QwenTextEncoderGolden, ConfigurationExercisesGroupedQueriesAndOwnHeadSize) {
    // Guards the fixture itself: 4 heads of 12 make 48, while the hidden size is 32. If the two
    // were equal, code that derived the head size from the hidden size would pass unnoticed.
    ASSERT_NE(configuration->headDim * configuration->numAttentionHeads, configuration->hiddenSize);
    auto model = loadEncoder();
    const auto& attention = *model->encoder->layers[0]->self_attn;
    // 4 query heads share 2 key and value heads, so each of those serves 2 queries. The key
    // projection is therefore 24 wide against 48 for the queries.
    EXPECT_EQ(attention.numKeyValueGroups, 2);
    EXPECT_EQ(attention.q_proj->outputDims(), 4 * 12);
    EXPECT_EQ(attention.k_proj->outputDims(), 2 * 12);
}

TEST_F(QwenTextEncoderGolden, EncodeForZImageMatchesReferenceAloneAndInAPaddedBatch) {
    auto model = loadEncoder();
    // Each prompt alone, without a mask.
    for (const char* name : {"a", "b"}) {
        // Without a mask the whole row is kept, so the single result can be compared directly with
        // the reference.
        auto rows = model->encodeForZImage(g(std::string("ids_") + name));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_LT(maxDifference(rows[0], g(std::string("hidden_") + name)), 1e-4f) << name;
    }
    // Both right-padded to 12: the padding changes nothing and is cut away.
    auto [ids, mask] = padded({g("ids_a"), g("ids_b")}, 12);
    auto rows = model->encodeForZImage(ids, mask);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].shape(), (mx::Shape{5, 32}));
    EXPECT_EQ(rows[1].shape(), (mx::Shape{9, 32}));
    EXPECT_LT(maxDifference(rows[0], g("hidden_a")), 1e-4f);
    EXPECT_LT(maxDifference(rows[1], g("hidden_b")), 1e-4f);
}

// In a request that can be cancelled, the encoding (and the causal pass of a
// generation) stops after the layer in progress and reports the cancel; in one
// that cannot, it runs whole.
TEST_F(QwenTextEncoderGolden, ACancelEndsTheEncodingAfterTheLayerInProgress) {
    auto model = loadEncoder();
    std::stop_source stop;
    {
        // The scope makes the token current for the code called inside it; the encoder takes no
        // token as an argument. The first encoding must still finish, because a token that has not
        // been triggered changes nothing.
        kit::CurrentStopTokenScope scope(stop.get_token());
        EXPECT_LT(maxDifference(model->encodeForZImage(g("ids_a"))[0], g("hidden_a")), 1e-4f);
        stop.request_stop();
        EXPECT_THROW(model->encodeForZImage(g("ids_a")), kit::CancellationError);
        // The prompt enhancement's first pass over the whole chat stops as well.
        EXPECT_THROW(model->encoder->forwardCausal(g("ids_a")), kit::CancellationError);
    }
    // The source is still stopped at this point, but the scope has ended, so the request no longer
    // applies and the encoding runs to its end.
    EXPECT_LT(maxDifference(model->encodeForZImage(g("ids_a"))[0], g("hidden_a")), 1e-4f);
}

TEST_F(QwenTextEncoderGolden, MaskRowsOfAllOnesOrAllZerosKeepTheWholeRow) {
    auto model = loadEncoder();
    // Five ids padded to 6 would normally be cut back to 5. The masks below replace the matching
    // one, so that the first row claims 6 real tokens and the second none.
    auto [ids, _] = padded({g("ids_a"), g("ids_a")}, 6);
    auto mask = mx::array({1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {2, 6}, mx::int32);
    auto rows = model->encodeForZImage(ids, mask);
    EXPECT_EQ(rows[0].shape(), (mx::Shape{6, 32}));
    // A mask row without a single 1 is treated like no mask: the row keeps all 6 positions instead
    // of coming back empty.
    EXPECT_EQ(rows[1].shape(), (mx::Shape{6, 32}));
}

TEST_F(QwenTextEncoderGolden, HiddenStatesListEmbeddingsEachLayerAndTheNormalisedLast) {
    auto model = loadEncoder();
    auto output = model->forwardWithHiddenStates(g("ids_a"));
    ASSERT_TRUE(output.hiddenStates.has_value());
    ASSERT_EQ(output.hiddenStates->size(), 4u);
    // A difference of exactly 0 is required at both ends of the list: the first entry is the plain
    // embedding lookup and the last is the final output itself.
    EXPECT_EQ(maxDifference(output.hiddenStates->front(), model->encoder->embed(g("ids_a"))), 0.0f);
    EXPECT_EQ(maxDifference(output.hiddenStates->back(), output.lastHiddenState), 0.0f);
    // The plain forward pass leaves the list unset, so callers have to ask for hidden states
    // explicitly.
    EXPECT_FALSE(model->encoder->forward(g("ids_a")).hiddenStates.has_value());
}

TEST_F(QwenTextEncoderGolden, CausalLogitsMatchReferenceAndIncrementalDecodingMatchesOnePass) {
    auto model = loadEncoder();
    auto full = model->encoder->forwardCausal(g("causal_ids"));  // [1, 7, vocab]
    EXPECT_LT(maxDifference(full, g("causal_logits")), 1e-4f);
    const int vocab = full.shape(2);
    // The short form must agree with position 6, the last of 7, from the full pass. Scoring one
    // position spares the vocabulary-wide output for the others.
    auto last = model->encoder->forwardCausal(g("causal_ids"), {}, /*lastPositionOnly=*/true);
    ASSERT_EQ(last.shape(), (mx::Shape{1, 1, vocab}));
    EXPECT_LT(maxDifference(last, mx::slice(full, {0, 6, 0}, {1, 7, vocab})), 1e-5f);

    // Prompt of 3, then one token at a time; a step of 2 makes the caches grow
    // from a filled position count that is not a multiple of the step.
    for (int step : {256, 2}) {
        // There is one cache per layer, and the same list goes into each call, so every piece
        // continues from the positions stored by those before it.
        std::vector<std::shared_ptr<KVCache>> caches;
        for (int i = 0; i < configuration->numHiddenLayers; ++i)
            caches.push_back(std::make_shared<KVCacheSimple>(step));
        auto ids = g("causal_ids");
        // The prompt gives logits for 3 positions and the four single tokens give one each. Joined
        // along axis 1 they make the 7 positions of the full pass, and the cache offset must also
        // end at 7.
        std::vector<mx::array> pieces{model->encoder->forwardCausal(mx::slice(ids, {0, 0}, {1, 3}), caches)};
        for (int t = 3; t < 7; ++t)
            pieces.push_back(model->encoder->forwardCausal(mx::slice(ids, {0, t}, {1, t + 1}), caches));
        EXPECT_EQ(caches[0]->offset(), 7);
        EXPECT_LT(maxDifference(mx::concatenate(pieces, 1), full), 1e-4f) << "step " << step;
    }
}

TEST_F(QwenTextEncoderGolden, GenerationGivesTheBufferCacheLimitBackHoweverItEnds) {
    auto model = loadEncoder();
    PromptEnhanceConfig config{4, 0.0f, 0.9f, std::nullopt, 20, -1, {}};
    const size_t appLimit = size_t(2) << 30;
    // mx::set_cache_limit returns the limit that was in force, so setting a value is also the way
    // to read the old one. The limit is global to the process, which is why it is saved here and
    // put back at the end.
    const size_t before = mx::set_cache_limit(appLimit);
    model->generate(g("greedy_prompt"), config);
    // Getting appLimit back means generate left the limit as it found it. Setting the same value
    // again changes nothing for the next check.
    EXPECT_EQ(mx::set_cache_limit(appLimit), appLimit);
    std::stop_source stop;
    stop.request_stop();
    {
        kit::CurrentStopTokenScope scope(stop.get_token());
        // The stop was requested before the call, so generation leaves through an exception. The
        // limit has to be restored on that path too.
        EXPECT_THROW(model->generate(g("greedy_prompt"), config), kit::CancellationError);
    }
    // Reads the limit after the cancelled run and restores the one from before the test in a
    // single call.
    EXPECT_EQ(mx::set_cache_limit(before), appLimit);
}

TEST_F(QwenTextEncoderGolden, GreedyGenerationIsTokenIdenticalToReference) {
    auto model = loadEncoder();
    // An end id of -1 matches no token and the stop list is empty, so the run uses its full budget
    // of 12. Temperature 0 and no repetition penalty leave a plain choice of the largest logit.
    PromptEnhanceConfig config{12, 0.0f, 0.9f, std::nullopt, 20, -1, {}};
    EXPECT_EQ(model->generate(g("greedy_prompt"), config), hostInts(g("greedy_tokens")));

    // Stopping: a stop id or the end id is not kept and ends the run; a budget of 0 generates nothing.
    auto expected = hostInts(g("greedy_tokens"));
    PromptEnhanceConfig stopAtThird = config;
    stopAtThird.stopTokenIds = {expected[2]};
    auto stopped = model->generate(g("greedy_prompt"), stopAtThird);
    // The third token may already occur earlier in the sequence, and generation would stop there.
    // The expected output therefore ends before the first occurrence, not simply after two tokens.
    auto firstStop = std::find(expected.begin(), expected.end(), expected[2]);
    EXPECT_EQ(stopped, std::vector<int>(expected.begin(), firstStop));
    PromptEnhanceConfig endAtFirst = config;
    // When the very first token is the end id, it is not kept either, and the result is empty.
    endAtFirst.eosTokenId = expected[0];
    EXPECT_TRUE(model->generate(g("greedy_prompt"), endAtFirst).empty());
    PromptEnhanceConfig none = config;
    none.maxNewTokens = 0;
    EXPECT_TRUE(model->generate(g("greedy_prompt"), none).empty());
}

TEST_F(QwenTextEncoderGolden, QuantizedEmbeddingScoresTokensAsLinear) {
    auto model = loadEncoder();
    auto plain = model->encoder->forwardCausal(g("causal_ids"));
    // Only the embedding is replaced, by an 8-bit copy with groups of 32, which is exactly one
    // group per row at a hidden size of 32.
    model->replaceModules({{"encoder.embed_tokens",
                            kit::nn::QuantizedEmbedding::from(*model->encoder->embed_tokens, {32, 8, "affine"})}});
    auto quantized = model->encoder->forwardCausal(g("causal_ids"));
    EXPECT_EQ(quantized.shape(), plain.shape());
    EXPECT_LT(maxDifference(quantized, plain), 0.5f);
    // The upper bound allows for rounding, while the lower one proves that the quantized table was
    // really used. Without it, a replacement that silently did nothing would pass.
    EXPECT_GT(maxDifference(quantized, plain), 0.0f);
}

TEST_F(QwenTextEncoderGolden, Bfloat16WeightsGiveBfloat16EmbeddingsCloseToFloat32) {
    auto model = loadEncoder(mx::bfloat16);
    auto [ids, mask] = padded({g("ids_a"), g("ids_b")}, 12);
    auto rows = model->encodeForZImage(ids, mask);
    EXPECT_EQ(rows[1].dtype(), mx::bfloat16);
    auto reference = g("hidden_b");
    // bfloat16 keeps only about 8 significant bits, so the error grows with the size of the
    // values. The tolerance is therefore 5 percent of the largest reference value and not a fixed
    // number.
    auto scale = mx::max(mx::abs(reference));
    mx::eval(scale);
    EXPECT_LT(maxDifference(rows[1], reference), 0.05f * scale.item<float>());
}

TEST_F(QwenTextEncoderGolden, EncodeDropsLeadingTokensAndRepadsRows) {
    struct Case {
        int drop;
        std::vector<int> keptLengths;
    };
    auto model = loadEncoder();
    auto [ids, mask] = padded({g("ids_a"), g("ids_b")}, 12);
    // The true flag keeps the full sequence: all 12 positions stay and the mask comes back
    // unchanged. This output serves as the source for the comparisons below.
    auto full = model->encode(ids, mask, true);
    EXPECT_EQ(full.first.shape(), (mx::Shape{2, 12, 32}));
    EXPECT_EQ(hostInts(full.second), hostInts(mask));

    // The kept lengths are the real lengths 5 and 9 minus the drop, but at least 0. A drop of 2
    // leaves 3 and 7, a drop of 6 leaves 0 and 3, and a drop of 40 leaves nothing in either row.
    for (const Case& c : {Case{0, {5, 9}}, Case{2, {3, 7}}, Case{6, {0, 3}}, Case{40, {0, 0}}}) {
        auto [embeddings, keptMask] = model->encodeJoint(ids, mask, 7, 8, {}, 2, {}, c.drop);
        // Rows are padded again to the longest one that remains, not to the original 12. If
        // nothing remains, the width is 0, and the shape and the empty mask are still checked.
        int longest = std::max(c.keptLengths[0], c.keptLengths[1]);
        EXPECT_EQ(embeddings.shape(), (mx::Shape{2, longest, 32})) << "drop " << c.drop;
        std::vector<int> expectedMask;
        for (int n : c.keptLengths)
            for (int k = 0; k < longest; ++k) expectedMask.push_back(k < n ? 1 : 0);
        EXPECT_EQ(hostInts(keptMask), expectedMask) << "drop " << c.drop;
        // With a width of 0 there are no values left to slice or compare.
        if (longest == 0) continue;
        // Row 1's kept rows are the final states from the drop on; padding rows are zero.
        auto row = mx::slice(embeddings, {1, 0, 0}, {2, c.keptLengths[1], 32});
        auto source = mx::slice(full.first, {1, c.drop, 0}, {2, c.drop + c.keptLengths[1], 32});
        // An exact match shows that the leading tokens are dropped after encoding. They still
        // served as context, because encoding the shortened ids would give other states.
        EXPECT_EQ(maxDifference(row, source), 0.0f);
        // Row 0 is the shorter prompt, so its padding is checked. A drop of 6 leaves it without
        // any tokens, and the whole row must then be zero.
        if (c.keptLengths[0] < longest) {
            auto pad = mx::slice(embeddings, {0, c.keptLengths[0], 0}, {1, longest, 32});
            EXPECT_EQ(maxDifference(pad, mx::zeros_like(pad)), 0.0f);
        }
    }
    // Without keeping the full sequence `encode` uses the configuration's drop count (0).
    auto [embeddings, keptMask] = model->encode(ids, mask);
    // Nothing is dropped, yet the width is 9 rather than 12, because the padding shared by both
    // rows is cut away.
    EXPECT_EQ(embeddings.shape(), (mx::Shape{2, 9, 32}));
}

}  // namespace
