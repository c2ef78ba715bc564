#include "engine/model/text_encoder/llm_generation/prompt_enhancement.h"

#include <memory>

#include <mlx/memory.h>

#include "engine/model/text_encoder/host_values.h"
#include "engine/model/text_encoder/llm_generation/kv_cache_simple.h"
#include "engine/model/text_encoder/llm_generation/sampling.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/tokenizer/qwen_tokenizer.h"
#include "kit/base/cancellation.h"

namespace zimage {

namespace prompt_enhancement {

const std::string systemInstruction =
    "你是一位被严格逻辑所约束的视觉艺术家。你的任务是将用户输入的 prompt 改写为一段最终的画面描述："
    "忠实于用户意图、细节丰富、具有精致的美感，并且可以直接交给文生图模型使用。描述中不允许出现任何含糊或比喻。\n"
    "\n"
    "请严格按以下步骤工作：\n"
    "\n"
    "1. "
    "锁定核心要素：识别并锁定不可改变的核心要素，包括主体、数量、动作、状态，以及用户指定的任何知识产权名称、颜色和文字"
    "。\n"
    "\n"
    "2. 判断是否需要生成式推理：如果请求需要推理（例如回答一个问题、完成一项设计或展示某个问题的解决过程），"
    "先构思一个完整、具体、可视化的解决方案，再描述这个方案的画面。\n"
    "\n"
    "3. 补充专业的美学与写实细节：构图、光线与氛围、材质与纹理、色彩方案，以及有层次的空间感。\n"
    "\n"
    "4. 精确处理文字：画面中要出现的每一段文字都必须逐字转写，并用英文双引号括起来，作为明确的指令；"
    "海报、菜单、界面等设计类画面需描述全部文字内容及其字体与排版；招牌、路牌、屏幕等物体上的文字需说明其位置、大小和材"
    "质；"
    "你通过推理自行添加的元素（如图表、解题步骤）中的文字同样遵循这些规则；如果画面中没有任何文字，则把全部精力放在视觉"
    "细节上。\n"
    "\n"
    "5. 描述必须客观、具体，不使用比喻或情绪化的修辞，不包含分辨率、画质等元标签，也不包含任何绘画指令。\n"
    "\n"
    "6. 只输出最终改写后的 prompt，不要输出任何其他内容。";

const std::string userPrefix = "用户输入 prompt: ";

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string answerFromDecoded(const std::string& decoded) {
    static const std::string closing = "</think>";
    if (auto at = decoded.find(closing); at != std::string::npos) return trimmed(decoded.substr(at + closing.size()));
    if (decoded.find("<think>") != std::string::npos) return {};
    return decoded;
}

}  // namespace prompt_enhancement

std::string QwenTextEncoder::enhancePrompt(const std::string& prompt, const QwenTokenizer& tokenizer,
                                           const PromptEnhanceConfig& config) const {
    std::vector<nlohmann::json> messages{
        {{"role", "system"}, {"content", prompt_enhancement::systemInstruction}},
        {{"role", "user"}, {"content", prompt_enhancement::userPrefix + prompt}},
    };
    auto ids = tokenizer.encodeChatForGeneration(messages, tokenizer.maxLength());
    auto inputIds = mx::array(ids.data(), {1, int(ids.size())}, mx::int32);
    auto settings = config;
    if (auto eos = tokenizer.eosTokenId()) settings.eosTokenId = *eos;
    auto generated = generate(inputIds, settings);
    return prompt_enhancement::answerFromDecoded(tokenizer.decode(generated));
}

namespace {

/// The tensor library's buffer cache held small while tokens are made: every step
/// frees buffers of a size no later step asks for (the caches grow by a position),
/// and a large cache would keep them all, gigabytes beside the networks.
class SmallBufferCache {
public:
    SmallBufferCache() : previous_(mx::set_cache_limit(limit)) {
        if (previous_ < limit) mx::set_cache_limit(previous_);  // a smaller limit set by the user stays
    }
    ~SmallBufferCache() { mx::set_cache_limit(previous_); }
    SmallBufferCache(const SmallBufferCache&) = delete;
    SmallBufferCache& operator=(const SmallBufferCache&) = delete;

private:
    static constexpr size_t limit = size_t(256) << 20;
    size_t previous_;
};

}  // namespace

std::vector<int> QwenTextEncoder::generate(const mx::array& inputIds, const PromptEnhanceConfig& config) const {
    const SmallBufferCache smallCache;
    std::vector<std::shared_ptr<KVCacheSimple>> simple;
    std::vector<std::shared_ptr<KVCache>> caches;
    for (int i = 0; i < configuration.numHiddenLayers; ++i) {
        simple.push_back(std::make_shared<KVCacheSimple>(256));
        caches.push_back(simple.back());
    }
    // The ids are needed on the host to stop and to feed the next step, so every
    // step evaluates its logits together with the caches it filled.
    auto forward = [&](const mx::array& ids) {
        auto logits = encoder->forwardCausal(ids, caches, /*lastPositionOnly=*/true);  // [1, 1, vocab]
        std::vector<mx::array> outputs{logits};
        for (const auto& cache : simple) {
            if (cache->keys) outputs.push_back(*cache->keys);
            if (cache->values) outputs.push_back(*cache->values);
        }
        mx::eval(outputs);
        return logits;
    };

    auto tokens = hostInts(inputIds);
    size_t promptLength = tokens.size();

    auto logits = forward(inputIds);
    GenerationConfig sampling{config.maxNewTokens, config.temperature, config.topP, config.repetitionPenalty,
                              config.repetitionContextSize};
    for (int step = 0; step < config.maxNewTokens; ++step) {
        // A cancelled request (the token of the job running here) ends after the token in progress.
        kit::checkCancellation(kit::currentStopToken());
        int positions = logits.shape(1);
        int vocab = logits.shape(2);
        auto last = mx::reshape(mx::slice(logits, {0, positions - 1, 0}, {1, positions, vocab}), {vocab});
        int id = sampleToken(last, sampling, tokens);
        if (config.stopTokenIds.count(id) > 0 || id == config.eosTokenId) break;
        tokens.push_back(id);
        logits = forward(mx::array(&id, {1, 1}, mx::int32));
    }
    return {tokens.begin() + long(promptLength), tokens.end()};
}

}  // namespace zimage
