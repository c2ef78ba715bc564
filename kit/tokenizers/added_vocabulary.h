#pragma once
// Added tokens: texts matched whole before BPE and given their own ids.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::tokenizers {

struct AddedToken {
    int id = 0;
    std::string content;
    bool singleWord = false;
    bool lstrip = false;      ///< white space before the token is swallowed
    bool rstrip = false;      ///< white space after the token is swallowed
    bool normalized = false;  ///< matched in the normalized text rather than the raw one
    bool special = false;
};

class AddedVocabulary {
public:
    /// Reads an "added_tokens" list ("id", "content", "single_word", "lstrip",
    /// "rstrip", "normalized" — by default the opposite of "special").
    static AddedVocabulary fromJson(const nlohmann::json& list);

    /// A text cut into spans: either an added token's id or plain text.
    struct Span {
        std::string text;
        std::optional<int> id;
    };
    /// Cuts `text` at the leftmost-longest matches of the tokens whose
    /// `normalized` flag equals `normalized`.
    std::vector<Span> split(std::string_view text, bool normalized) const;

    std::optional<int> tokenToId(std::string_view content) const;
    const AddedToken* token(int id) const;
    bool empty() const { return tokens_.empty(); }

private:
    std::vector<AddedToken> tokens_;
    std::unordered_map<std::string, size_t> byContent_;
    std::unordered_map<int, size_t> byId_;
};

}  // namespace kit::tokenizers
