#pragma once
// Pre-tokenization: cutting a normalized text into the words BPE works on.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::tokenizers {

class PreTokenizer {
public:
    /// Builds from a "pre_tokenizer" tree: "Split" (a "Regex" or "String"
    /// pattern, a behavior, "invert"), "ByteLevel" ("add_prefix_space",
    /// "use_regex"; camelCase keys accepted) or a "Sequence" of them. A null
    /// tree keeps the text whole.
    static PreTokenizer fromJson(const nlohmann::json& tree);

    /// The words of `text`, in the byte-level alphabet once a ByteLevel step
    /// has run.
    std::vector<std::string> split(std::string_view text) const;

    class Step;

private:
    std::vector<std::shared_ptr<const Step>> steps_;
};

}  // namespace kit::tokenizers
