#pragma once
// The Qwen tokenizer: prompt texts to the padded token batches the text
// encoder reads, and chat messages to the ids prompt enhancement generates from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "engine/support/error.h"
#include "kit/tokenizers/tokenizer.h"

namespace zimage {

/// Why a tokenizer folder could not be loaded. No user-visible text; the
/// detail names the case and its payload.
class QwenTokenizerError : public Error {
public:
    enum class Case { directoryNotFound, fileNotFound, padTokenNotInVocabulary, padTokenMissing, chatTokenMissing };

    static QwenTokenizerError directoryNotFound(const std::filesystem::path& folder);
    static QwenTokenizerError fileNotFound(const std::filesystem::path& file);
    static QwenTokenizerError padTokenNotInVocabulary(const std::string& padToken);
    static QwenTokenizerError padTokenMissing();
    /// A token of the chat markup ("<|im_start|>", "<|im_end|>") that does not encode as one token:
    /// every prompt would be wrapped in ordinary text instead of its roles.
    static QwenTokenizerError chatTokenMissing(const std::string& token);

    Case kind() const { return kind_; }
    /// The folder or file of `directoryNotFound` and `fileNotFound`.
    const std::filesystem::path& path() const { return path_; }
    /// The pad token text of `padTokenNotInVocabulary`.
    const std::string& padToken() const { return padToken_; }

private:
    QwenTokenizerError(Case kind, std::string detail) : Error({}, std::move(detail)), kind_(kind) {}
    Case kind_;
    std::filesystem::path path_;
    std::string padToken_;
};

/// Token ids and attention mask, both int32 [prompts, length]; rows are
/// right-padded with the pad id, the mask is 1 at tokens and 0 at padding.
struct QwenTokenBatch {
    mlx::core::array inputIds;
    mlx::core::array attentionMask;
};

class QwenTokenizer {
public:
    using EncodeFunction = std::function<std::vector<int>(const std::string&)>;

    /// Loads the tokenizer of `folder` (or of its "tokenizer" subfolder when
    /// there is one). Throws QwenTokenizerError, or passes on the failure of
    /// reading a JSON file (FileReadError, JSONDecodingError) or of building
    /// the tokenizer (kit::tokenizers::TokenizerError).
    static QwenTokenizer load(const std::filesystem::path& from, std::optional<int> maxLengthOverride = std::nullopt);

    QwenTokenizer(int padTokenId, int maxLength, std::vector<int> prefixTokens, std::vector<int> suffixTokens,
                  kit::tokenizers::Tokenizer tokenizer, std::optional<int> imageTokenId,
                  std::optional<int> visionStartTokenId, std::optional<int> visionEndTokenId, EncodeFunction encode);

    /// Each prompt as the single user message of the chat template, cut and
    /// padded to the effective maximum length. Fails only with the template's failure.
    QwenTokenBatch encodeChat(const std::vector<std::string>& prompts,
                              std::optional<int> maxLength = std::nullopt) const;
    /// Messages with text "role" and "content" framed as a chat that ends with
    /// the assistant's turn opened; other messages are skipped. No padding.
    std::vector<int> encodeChatForGeneration(const std::vector<nlohmann::json>& messages,
                                             std::optional<int> maxLength = std::nullopt) const;
    /// Each prompt framed by the editing prefix and the closing text; an
    /// over-long prompt loses its own last tokens, the framing stays whole.
    QwenTokenBatch encode(const std::vector<std::string>& prompts, std::optional<int> maxLength = std::nullopt) const;
    /// One prompt, with the negative prompt (when given) in row 0 and the prompt in row 1.
    QwenTokenBatch encode(const std::string& prompt, const std::optional<std::string>& negativePrompt,
                          std::optional<int> maxLength = std::nullopt) const;
    /// Each prompt's plain ids, cut and padded.
    QwenTokenBatch encodePlain(const std::vector<std::string>& prompts,
                               std::optional<int> maxLength = std::nullopt) const;
    /// The text of `tokens`, special tokens kept.
    std::string decode(const std::vector<int>& tokens) const;

    int padTokenId() const { return padTokenId_; }
    int maxLength() const { return maxLength_; }
    std::optional<int> eosTokenId() const { return tokenizer_.eosTokenId(); }
    std::optional<int> imageTokenId() const { return imageTokenId_; }
    std::optional<int> visionStartTokenId() const { return visionStartTokenId_; }
    std::optional<int> visionEndTokenId() const { return visionEndTokenId_; }
    int templateTokenCount() const { return static_cast<int>(prefixTokens_.size()); }

    /// The editing prefix and the closing text that frame `encode`'s prompts.
    static const std::string editingPrefix;
    static const std::string closingText;

private:
    int effectiveMaxLength(std::optional<int> maxLength) const;
    QwenTokenBatch stack(const std::vector<std::vector<int>>& rows, int length) const;

    EncodeFunction encodeFunction_;
    std::vector<int> prefixTokens_;
    std::vector<int> suffixTokens_;
    kit::tokenizers::Tokenizer tokenizer_;
    int padTokenId_;
    int maxLength_;
    std::optional<int> imageTokenId_;
    std::optional<int> visionStartTokenId_;
    std::optional<int> visionEndTokenId_;
};

/// The tokenizer data tree for a folder without "tokenizer.json": the
/// vocabulary of "vocab.json" (with "added_tokens.json" entries written into
/// it), the merges of "merges.txt", a plain ByteLevel pre-tokenizer and
/// decoder, and "addedTokens" when there are any. Throws
/// QwenTokenizerError::fileNotFound when "vocab.json" is not an object, and
/// passes on read and parse failures.
nlohmann::json qwenTokenizerDataFromVocabulary(const std::filesystem::path& folder);

}  // namespace zimage
