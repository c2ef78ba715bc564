/*
 * Checks which weight shards the loader lists for a snapshot folder and whether each is reported
 * as found or missing. The tests build a temporary folder, start a log capture, run the listing
 * through one helper and compare the info lines it logged, in order. Two of them also look at
 * warnings, which separates a silent fallback to the known shards from one caused by an index that
 * could not be parsed.
 */
#include <gtest/gtest.h>

#include "engine/support/z_image_files.h"
#include "engine/weights/z_image_weights_loader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

using namespace zimage;
using kit::log::Level;
using kit::log::LogCapture;
using quorvane::testing::TempDir;

namespace {

const std::string label = "quorvane.zimage";

// The capture must already exist when this runs, because the listing is read back from the log.
// Only info messages are returned, so a warning cannot shift the line positions the tests index.
std::vector<std::string> listed(const TempDir& dir, LogCapture& capture) {
    ZImageWeightsLoader(dir.path(), kit::log::Logger(label)).listComponents();
    return capture.messages(label, Level::info);
}

TEST(ZImageWeightsLoader, FallsBackToTheKnownShardsWithoutIndexes) {
    TempDir dir;
    // An empty file still counts as found, so the listing depends on presence and not on content.
    quorvane::testing::writeText(dir / ZImageFiles::vaeWeights[0], "");
    LogCapture capture;
    EXPECT_EQ(listed(dir, capture),
              (std::vector<std::string>{
                  "transformer/diffusion_pytorch_model-00001-of-00003.safetensors: missing",
                  "transformer/diffusion_pytorch_model-00002-of-00003.safetensors: missing",
                  "transformer/diffusion_pytorch_model-00003-of-00003.safetensors: missing",
                  "text_encoder/model-00001-of-00003.safetensors: missing",
                  "text_encoder/model-00002-of-00003.safetensors: missing",
                  "text_encoder/model-00003-of-00003.safetensors: missing",
                  "vae/diffusion_pytorch_model.safetensors: found",
              }));
    EXPECT_TRUE(capture.messages(label, Level::warning).empty());
}

TEST(ZImageWeightsLoader, ListsTheShardsAnIndexNames) {
    TempDir dir;
    // Two shards, written in reverse order; the second named with a sub-folder path.
    quorvane::testing::writeShards(dir.path(), ZImageFiles::transformerIndex,
                                   {{"transformer/b.safetensors", {{"x.weight", {2, 2}}, {"y.weight", {2}}}},
                                    {"transformer/a.safetensors", {{"z.weight", {2}}}}});
    // Both tensors name one shard, which is expected once: two transformer lines, this one and the
    // VAE file make four.
    quorvane::testing::writeText(dir / ZImageFiles::textEncoderIndex,
                                 R"({"weight_map": {"p": "sub/te.safetensors", "q": "sub/te.safetensors"}})");
    LogCapture capture;
    auto lines = listed(dir, capture);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "transformer/a.safetensors: found");
    EXPECT_EQ(lines[1], "transformer/b.safetensors: found");
    EXPECT_EQ(lines[2], "sub/te.safetensors: missing");  // contains "/": not prefixed
    EXPECT_EQ(lines[3], "vae/diffusion_pytorch_model.safetensors: missing");
}

TEST(ZImageWeightsLoader, BrokenOrEmptyIndexesFallBack) {
    struct Case {
        const char* index;
        bool warns;
    };
    // A missing weight_map is a parse failure and warns, while a present but empty one falls back
    // silently.
    for (auto c : {Case{R"({"metadata": {}})", true}, Case{"not json", true}, Case{R"({"weight_map": {}})", false}}) {
        TempDir dir;
        quorvane::testing::writeText(dir / ZImageFiles::transformerIndex, c.index);
        LogCapture capture;
        auto lines = listed(dir, capture);
        ASSERT_EQ(lines.size(), 7u) << c.index;
        EXPECT_EQ(lines[0], ZImageFiles::transformerWeights[0] + ": missing");
        auto warnings = capture.messages(label, Level::warning);
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.index;
        if (c.warns) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test and the parser's own detail stays free.
            EXPECT_EQ(warnings[0].rfind("Failed to parse safetensors index at " + ZImageFiles::transformerIndex + ": ", 0),
                      0u);
        }
    }
}

}  // namespace
