#pragma once
// A byte-level BPE tokenizer built from Hugging Face style tokenizer files.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::tokenizers {

class Tokenizer {
public:
    /// Builds a tokenizer from the tokenizer configuration ("tokenizer_config.json")
    /// and the tokenizer data ("tokenizer.json", or a tree with the same parts
    /// under camelCase keys: "preTokenizer", "addedTokens", …). Unsupported or
    /// malformed parts are TokenizerErrors.
    static Tokenizer fromTrees(const nlohmann::json& config, const nlohmann::json& data);

    /// The ids of `text`; added and special tokens written in it become their ids.
    /// Invalid UTF-8 sequences are read as U+FFFD.
    std::vector<int> encode(std::string_view text) const;
    /// The text of `ids`; special tokens are dropped only when asked.
    std::string decode(const std::vector<int>& ids, bool skipSpecialTokens = false) const;

    std::optional<int> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(int id) const;
    std::optional<int> eosTokenId() const;
    std::optional<int> bosTokenId() const;

    /// The configuration's chat template rendered for `messages` (an array of
    /// objects with "role" and "content"), with the generation prompt on.
    /// A missing or failing template is a ChatTemplateError.
    std::string applyChatTemplate(const nlohmann::ordered_json& messages) const;
    /// The ids of the rendered conversation.
    std::vector<int> encodeChat(const nlohmann::ordered_json& messages) const;

    struct State;

private:
    explicit Tokenizer(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace kit::tokenizers
