#pragma once
// A BPE model: a vocabulary and ranked merge rules over its tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::tokenizers {

class BpeModel {
public:
    /// Builds from a "model" tree: "vocab" (token → id) and "merges" (texts
    /// "a b" or pairs ["a", "b"], highest priority first); optional
    /// "unk_token", "ignore_merges". A merge whose parts or result are not in
    /// the vocabulary is a TokenizerError.
    static BpeModel fromJson(const nlohmann::json& model);

    /// The ids of one pre-tokenized word (in the model's alphabet).
    void tokenize(std::string_view word, std::vector<int>& ids) const;

    std::optional<int> tokenToId(std::string_view token) const;
    const std::string* idToToken(int id) const;

private:
    struct Merge {
        int rank;
        int newId;
    };
    static uint64_t pairKey(int left, int right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }

    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<int, std::string> tokens_;
    std::unordered_map<uint64_t, Merge> merges_;
    std::optional<int> unkId_;
    bool ignoreMerges_ = false;
};

}  // namespace kit::tokenizers
