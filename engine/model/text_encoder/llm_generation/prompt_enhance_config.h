#pragma once

#include <optional>
#include <set>

namespace zimage {

/// Settings of one prompt enhancement.
struct PromptEnhanceConfig {
    /// Most tokens generated.
    int maxNewTokens;
    /// 0 selects greedy decoding.
    float temperature;
    /// Nucleus mass; used only when strictly between 0 and 1.
    float topP;
    /// Absent: no penalty.
    std::optional<float> repetitionPenalty = std::nullopt;
    /// How many of the most recent tokens the penalty looks at.
    int repetitionContextSize = 20;
    /// End-of-sequence id used when the tokenizer has none.
    int eosTokenId = 151645;
    /// Ids that end generation.
    std::set<int> stopTokenIds = {};
};

/// The sampling settings of one generation step (`maxTokens` is carried, not read).
struct GenerationConfig {
    int maxTokens;
    float temperature;
    float topP;
    std::optional<float> repetitionPenalty = std::nullopt;
    int repetitionContextSize = 20;
};

}  // namespace zimage
