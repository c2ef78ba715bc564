// Prompt enhancement end to end on a small random model and the test tokenizer.

#include <gtest/gtest.h>

#include "engine/model/text_encoder/llm_generation/prompt_enhancement.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/tokenizer/qwen_tokenizer.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

const std::string tokenizerDir = std::string(QUORVANE_TEST_DATA) + "/tokenizer/pair";

std::shared_ptr<QwenTextEncoder> randomModel() {
    // Seeding right before construction gives the same random weights on each run, so the
    // generated tokens can be reproduced.
    mx::random::seed(11);
    // The test tokenizer's ids reach 702.
    return std::make_shared<QwenTextEncoder>(
        QwenTextEncoderConfiguration{703, 16, 2, 4, 2, 24, 10000.0f, 4096, 1e-6f, 0, 8});
}

TEST(EnhancePrompt, GeneratesFromTheFramedChatAndReadsTheAnswer) {
    auto model = randomModel();
    auto tokenizer = QwenTokenizer::load(tokenizerDir);
    // Both configured end ids lie far outside the 703-token vocabulary and can never be generated.
    // Only the tokenizer's own end id can stop the run before its budget of 6 tokens.
    PromptEnhanceConfig config{6, 0.0f, 0.9f, 1.05f, 20, 151645, {151645, 151643}};
    auto enhanced = model->enhancePrompt("a cat", tokenizer, config);

    // The same chat written out by hand, with the tokenizer's end id (2) stopping.
    std::string chat = "<|im_start|>system\n" + prompt_enhancement::systemInstruction +
                       "<|im_end|>\n<|im_start|>user\n用户输入 prompt: a cat<|im_end|>\n<|im_start|>assistant\n";
    auto batch = tokenizer.encodePlain({chat});  // padded to the tokenizer's limit
    // The mask holds 1 for each real token, so its sum is the chat's length, and the slice below
    // cuts off the padding that would otherwise be taken as part of the prompt.
    auto count = mx::sum(batch.attentionMask);
    mx::eval(count);
    auto ids = mx::slice(batch.inputIds, {0, 0}, {1, count.item<int>()});
    auto expectedConfig = config;
    // enhancePrompt is expected to put the tokenizer's end id in place of the configured one, so
    // the run by hand has to do the same.
    expectedConfig.eosTokenId = *tokenizer.eosTokenId();
    auto generated = model->generate(ids, expectedConfig);
    EXPECT_FALSE(generated.empty());
    EXPECT_EQ(enhanced, prompt_enhancement::answerFromDecoded(tokenizer.decode(generated)));

    config.maxNewTokens = 0;
    EXPECT_EQ(model->enhancePrompt("a cat", tokenizer, config), "");
}

TEST(EnhancePrompt, AChatLongerThanTheTokenizerLimitIsCutAndStillRuns) {
    auto model = randomModel();
    auto tokenizer = QwenTokenizer::load(tokenizerDir, 24);
    PromptEnhanceConfig config{3, 0.7f, 0.9f, 1.05f, 20, 151645, {}};
    // At a temperature above 0 tokens are drawn at random, so both runs need the same seed. The
    // limit of 24 tokens is shorter than the framed chat.
    mx::random::seed(3);
    auto first = model->enhancePrompt("a cat", tokenizer, config);
    mx::random::seed(3);
    EXPECT_EQ(model->enhancePrompt("a cat", tokenizer, config), first);
}

TEST(EnhancePrompt, SystemInstructionIsChineseWithSixPoints) {
    const auto& text = prompt_enhancement::systemInstruction;
    for (const char* point : {"1. ", "2. ", "3. ", "4. ", "5. ", "6. "})
        EXPECT_NE(text.find(point), std::string::npos) << point;
    EXPECT_NE(text.find("英文双引号"), std::string::npos);
    EXPECT_EQ(prompt_enhancement::userPrefix, "用户输入 prompt: ");
}

}  // namespace
