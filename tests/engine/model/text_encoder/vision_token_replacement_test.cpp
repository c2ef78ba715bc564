/*
 * Checks how placeholder tokens in an embedding tensor are overwritten by a joined list of
 * replacement vectors. The tests build id rows in which 9 marks a placeholder, run the replacement
 * and compare the result position by position. Untouched embeddings are negative and replacements
 * positive, so a misplaced vector shows by its sign as well as its value. The last test goes
 * through encodeJoint on a tiny model instead, where a wrong number of vectors has to throw.
 */
#include <gtest/gtest.h>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/text_encoder/qwen_text_encoder_error.h"
#include "tests/support/array_values.h"

namespace mx = mlx::core;

namespace zimage {

// Forwards its arguments unchanged to the static replaceVisionTokens, so the replacement can be
// tested without building a model or running an encoder.
struct QwenTextEncoderTesting {
    static mx::array replace(const mx::array& h, const mx::array& ids, int imageTokenId,
                             const std::vector<mx::array>& replacements) {
        return QwenTextEncoder::replaceVisionTokens(h, ids, imageTokenId, replacements);
    }
};

namespace {

constexpr int image = 9;

/// Embeddings [1, L, 2] holding −(position + 1) in both features.
mx::array embeddings(int length, mx::Dtype dtype = mx::float32) {
    // The end of arange is exclusive: length 3 gives 1, 2, 3 and, after negation, −1, −2, −3.
    // Integers this small are exact in bfloat16 too, so the cast loses nothing.
    auto p = mx::reshape(mx::negative(mx::arange(1.0f, float(length + 1))), {1, length, 1});
    return mx::astype(mx::broadcast_to(p, {1, length, 2}), dtype);
}

/// Replacement rows 0.1·(r+1) in both features, in two tensors of 3 and 2 rows.
std::vector<mx::array> fiveReplacements() {
    // Splitting the rows 3 + 2 makes the fourth placeholder of a row depend on the tensors being
    // joined first: it must receive 0.4, the first row of the second tensor.
    auto rows = mx::broadcast_to(mx::reshape(mx::multiply(mx::arange(1.0f, 6.0f), mx::array(0.1f)), {5, 1}), {5, 2});
    return {mx::slice(rows, {0, 0}, {3, 2}), mx::slice(rows, {3, 0}, {5, 2})};
}

std::vector<float> firstFeature(const mx::array& h) {
    // Both features hold the same number, so feature 0 is enough to tell which vector landed
    // where.
    return quorvane::testing::values(mx::slice(h, {0, 0, 0}, {h.shape(0), h.shape(1), 1}));
}

TEST(VisionTokenReplacement, EveryRowTakesTheJoinedVectorsInOrder) {
    // Two rows, five placeholders each, at different positions.
    std::vector<int> ids{9, 1, 9, 9, 2, 9, 9, 3,  //
                         1, 9, 9, 9, 9, 9, 2, 3};
    auto h = mx::concatenate({embeddings(8), embeddings(8)}, 0);
    auto out = QwenTextEncoderTesting::replace(h, mx::array(ids.data(), {2, 8}), image, fiveReplacements());
    auto got = firstFeature(out);
    // Row 0 has its placeholders at 0, 2, 3, 5 and 6, so position 5 takes the fourth vector. Row 1
    // starts again at 0.1: every batch row consumes the whole list, rather than the rows sharing
    // it out.
    std::vector<float> expected{0.1f, -2,   0.2f, 0.3f, -5,   0.4f, 0.5f, -8,  //
                                -1,   0.1f, 0.2f, 0.3f, 0.4f, 0.5f, -7,   -8};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6f) << "at " << i;
}

TEST(VisionTokenReplacement, ARowWithAnotherPlaceholderCountFails) {
    struct Case {
        const char* name;
        std::vector<int> secondRow;
        int actual;
    };
    // The first row always has the right count of five, so the error must name row 1.
    std::vector<int> good{9, 9, 9, 9, 9, 0, 0};
    for (const Case& c : {Case{"four placeholders", {9, 9, 9, 9, 0, 0, 0}, 4},
                          Case{"six placeholders: fails at the sixth", {9, 9, 9, 9, 9, 9, 0}, 6},
                          Case{"none", {0, 0, 0, 0, 0, 0, 0}, 0}}) {
        std::vector<int> ids = good;
        ids.insert(ids.end(), c.secondRow.begin(), c.secondRow.end());
        auto h = mx::concatenate({embeddings(7), embeddings(7)}, 0);
        // A try block is used instead of EXPECT_THROW because the fields of the error are compared
        // as well.
        try {
            QwenTextEncoderTesting::replace(h, mx::array(ids.data(), {2, 7}), image, fiveReplacements());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const QwenTextEncoderError& e) {
            EXPECT_EQ(e.kind, QwenTextEncoderError::Case::placeholderMismatch) << c.name;
            EXPECT_EQ(e.row, 1) << c.name;
            EXPECT_EQ(e.expected, 5) << c.name;
            EXPECT_EQ(e.actual, c.actual) << c.name;
            EXPECT_TRUE(e.description().empty());
        }
    }
}

TEST(VisionTokenReplacement, Bfloat16StaysBfloat16WithRoundedReplacements) {
    std::vector<int> ids{9, 9, 9, 1, 9, 9};
    auto h = embeddings(6, mx::bfloat16);
    auto out = QwenTextEncoderTesting::replace(h, mx::array(ids.data(), {1, 6}), image, fiveReplacements());
    EXPECT_EQ(out.dtype(), mx::bfloat16);
    auto got = firstFeature(out);
    // 0.1 and its like are not exact in bfloat16, so the expected numbers take the same cast and
    // can then be compared without a tolerance.
    auto rounded =
        firstFeature(mx::reshape(mx::astype(mx::array({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}), mx::bfloat16), {1, 5, 1}));
    std::vector<float> expected{rounded[0], rounded[1], rounded[2], -4, rounded[3], rounded[4]};
    EXPECT_EQ(got, expected);
}

TEST(VisionTokenReplacement, NoReplacementsLeaveTheEmbeddingsUntouched) {
    // Two placeholders against an empty list is not a mismatch: no vectors means there is nothing
    // to replace.
    std::vector<int> ids{9, 1, 9};
    auto h = embeddings(3);
    auto out = QwenTextEncoderTesting::replace(h, mx::array(ids.data(), {1, 3}), image, {});
    EXPECT_TRUE(mx::array_equal(out, h).item<bool>());
}

TEST(VisionTokenReplacement, EncodeJointChecksPlaceholdersBeforeEncoding) {
    QwenTextEncoderConfiguration configuration{16, 4, 1, 2, 1, 8, 10000.0f, 64, 1e-6f, 0, 2};
    QwenTextEncoder model(configuration);
    std::vector<int> ids{9, 3, 9, 4};
    auto input = mx::array(ids.data(), {1, 4});
    auto vector = [] { return std::vector<mx::array>{mx::ones({2, 4})}; };
    // The two placeholders match the two rows of ones, so encoding goes through.
    auto [embeddings, mask] = model.encodeJoint(input, std::nullopt, image, 8, {{1, 2, 2}}, 2, vector(), 1);
    EXPECT_EQ(embeddings.shape(), (mx::Shape{1, 3, 4}));
    // Three rows for two placeholders must throw.
    EXPECT_THROW(model.encodeJoint(input, std::nullopt, image, 8, {}, 2, {mx::ones({3, 4})}), QwenTextEncoderError);
    EXPECT_FALSE(model.visionTower);
}

}  // namespace
}  // namespace zimage
