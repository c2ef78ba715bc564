/*
 * Builds a tokenizer from a snapshot's files and turns prompts into right-padded arrays of token
 * ids with a matching mask. load picks the files, settles the pad id, the length limit and the
 * framing tokens, and passes them to the constructor. The encoding methods are const and work from
 * that state: encodeChat, encode and encodePlain differ in how they frame a prompt and share stack
 * for the arrays, while encodeChatForGeneration returns one unpadded list of ids.
 */
#include "engine/tokenizer/qwen_tokenizer.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "engine/support/file_system.h"
#include "engine/support/json_decoding.h"
#include "kit/tokenizers/unicode.h"

namespace zimage {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

// The tokenizer folder of a snapshot and the files read from it.
const std::string kTokenizerFolder = "tokenizer";
const std::string kTokenizerConfig = "tokenizer_config.json";
const std::string kTokenizerData = "tokenizer.json";
const std::string kVocabulary = "vocab.json";
const std::string kMerges = "merges.txt";
const std::string kAddedTokens = "added_tokens.json";

const std::string kImagePad = "<|image_pad|>";
const std::string kVisionStart = "<|vision_start|>";
const std::string kVisionEnd = "<|vision_end|>";

constexpr int kDefaultMaxLength = 131072;

/// The entries of "added_tokens.json" with integer values; empty when the
/// file is missing, unreadable, malformed or not an object.
std::map<std::string, int> readAddedTokens(const fs::path& folder) {
    std::map<std::string, int> tokens;
    std::string text;
    try {
        text = readRegularFile(folder / kAddedTokens);
    } catch (const FileReadError&) {
        return tokens;
    }
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return tokens;
    for (const auto& [text, id] : parsed.items())
        if (id.is_number_integer()) tokens[text] = id.get<int>();
    return tokens;
}

std::string readText(const fs::path& path) {
    std::string text = readRegularFile(path);
    // Text that the lossy conversion changes held invalid UTF-8, so it is refused here instead of
    // reaching the merge list altered.
    if (kit::tokenizers::unicode::lossy(text) != text) throw FileReadError(path.string(), "not valid UTF-8");
    return text;
}

/// `tokens` cut to `length`, keeping `prefix` leading and `suffix` trailing tokens whole.
std::vector<int> trimmed(const std::vector<int>& tokens, size_t length, size_t prefix, size_t suffix) {
    if (tokens.size() <= length) return tokens;
    // No room is left for a body, so this is a plain cut that keeps the front. Returning here also
    // keeps length - suffix below from wrapping around.
    if (prefix + suffix >= length) return {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(length)};
    // What goes is the end of the body. With 10 tokens, length 7, prefix 2 and suffix 3, the
    // result is tokens 0-1, then 2-3 (stopping before 7 - 3 = 4), then 7-9.
    std::vector<int> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(prefix));
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(prefix),
               tokens.begin() + static_cast<std::ptrdiff_t>(length - suffix));
    out.insert(out.end(), tokens.end() - static_cast<std::ptrdiff_t>(suffix), tokens.end());
    return out;
}

}  // namespace

// Errors -------------------------------------------------------------------

QwenTokenizerError QwenTokenizerError::directoryNotFound(const fs::path& folder) {
    QwenTokenizerError e(Case::directoryNotFound, "tokenizer folder not found: " + folder.string());
    e.path_ = folder;
    return e;
}

QwenTokenizerError QwenTokenizerError::fileNotFound(const fs::path& file) {
    QwenTokenizerError e(Case::fileNotFound, "tokenizer file not found: " + file.string());
    e.path_ = file;
    return e;
}

QwenTokenizerError QwenTokenizerError::padTokenNotInVocabulary(const std::string& padToken) {
    QwenTokenizerError e(Case::padTokenNotInVocabulary, "pad token not in the vocabulary: " + padToken);
    e.padToken_ = padToken;
    return e;
}

QwenTokenizerError QwenTokenizerError::padTokenMissing() {
    return QwenTokenizerError(Case::padTokenMissing, "the tokenizer configuration names no pad token");
}

QwenTokenizerError QwenTokenizerError::chatTokenMissing(const std::string& token) {
    return QwenTokenizerError(Case::chatTokenMissing,
                              "the tokenizer files do not hold the chat token " + token + " as one token");
}

// Loading ------------------------------------------------------------------

const std::string QwenTokenizer::editingPrefix =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, "
    "background),\nthen explain how the user's text instruction should alter or modify the image.\nGenerate a new "
    "image that meets the user's requirements while maintaining consistency with the\noriginal input where "
    "appropriate.<|im_end|>\n<|im_start|>user";
const std::string QwenTokenizer::closingText = "<|im_end|>\n<|im_start|>assistant";

// Builds in memory the tree that load would otherwise read from tokenizer.json. Failures to read
// vocab.json or merges.txt propagate, while added_tokens.json may be missing.
nlohmann::json qwenTokenizerDataFromVocabulary(const fs::path& folder) {
    const fs::path vocabPath = folder / kVocabulary;
    nlohmann::json parsed = json::readFile(vocabPath);
    if (!parsed.is_object()) throw QwenTokenizerError::fileNotFound(vocabPath);
    nlohmann::json vocab = nlohmann::json::object();
    for (const auto& [text, id] : parsed.items())
        if (id.is_number_integer()) vocab[text] = id;

    nlohmann::json addedTokens = nlohmann::json::array();
    for (const auto& [text, id] : readAddedTokens(folder)) {
        // An added token replaces a vocabulary entry with the same text and is also listed
        // separately, marked special.
        vocab[text] = id;
        addedTokens.push_back({{"id", id}, {"content", text}, {"lstrip", false}, {"rstrip", false}, {"special", true}});
    }

    // Byte-pair merges rank by position, so the lines must keep the order of the file.
    nlohmann::json merges = nlohmann::json::array();
    std::istringstream lines(readText(folder / kMerges));
    for (std::string line; std::getline(lines, line);) {
        // Trimming both ends drops the carriage return of a CRLF file; a line of nothing but
        // whitespace gives npos and is skipped.
        size_t begin = line.find_first_not_of(" \t\r\n\v\f");
        if (begin == std::string::npos) continue;
        size_t end = line.find_last_not_of(" \t\r\n\v\f");
        std::string merge = line.substr(begin, end - begin + 1);
        if (merge.front() != '#') merges.push_back(std::move(merge));
    }

    nlohmann::json data = {
        {"model", {{"vocab", std::move(vocab)}, {"merges", std::move(merges)}}},
        {"preTokenizer", {{"type", "ByteLevel"}, {"addPrefixSpace", false}, {"trimOffsets", true}, {"useRegex", true}}},
        {"decoder", {{"type", "ByteLevel"}}},
    };
    if (!addedTokens.empty()) data["addedTokens"] = std::move(addedTokens);
    return data;
}

QwenTokenizer QwenTokenizer::load(const fs::path& from, std::optional<int> maxLengthOverride) {
    std::error_code ec;
    // Accepts either the snapshot root or the tokenizer folder itself. The error_code overload
    // makes a failed lookup count as absent instead of throwing.
    const fs::path folder = fs::exists(from / kTokenizerFolder, ec) ? from / kTokenizerFolder : from;
    if (!fs::exists(folder, ec)) throw QwenTokenizerError::directoryNotFound(folder);
    const fs::path configPath = folder / kTokenizerConfig;
    if (!fs::exists(configPath, ec)) throw QwenTokenizerError::fileNotFound(configPath);
    const nlohmann::json config = json::readFile(configPath);
    const std::map<std::string, int> addedTokens = readAddedTokens(folder);

    std::optional<kit::tokenizers::Tokenizer> built;
    // tokenizer.json wins when present; the fallback needs both vocab.json and merges.txt.
    if (fs::exists(folder / kTokenizerData, ec)) {
        built = kit::tokenizers::Tokenizer::fromTrees(config, json::readFile(folder / kTokenizerData));
    } else if (fs::exists(folder / kVocabulary, ec) && fs::exists(folder / kMerges, ec)) {
        built = kit::tokenizers::Tokenizer::fromTrees(config, qwenTokenizerDataFromVocabulary(folder));
    } else {
        throw QwenTokenizerError::fileNotFound(folder / kTokenizerData);
    }
    const kit::tokenizers::Tokenizer& tokenizer = *built;

    // The key is tested first because operator[] on a const json must not be given a missing key.
    // A null node fails both tests below and ends in padTokenMissing.
    const nlohmann::json& padNode = config.contains("pad_token") ? config["pad_token"] : nlohmann::json();
    std::string padToken;
    if (padNode.is_string())
        padToken = padNode.get<std::string>();
    else if (padNode.is_object() && padNode.contains("content") && padNode["content"].is_string())
        padToken = padNode["content"].get<std::string>();
    else
        throw QwenTokenizerError::padTokenMissing();

    // A pad token unknown to the vocabulary is not yet an error: the end-of-sequence id stands in
    // for it, then the beginning-of-sequence id.
    std::optional<int> padTokenId = tokenizer.tokenToId(padToken);
    if (!padTokenId) padTokenId = tokenizer.eosTokenId();
    if (!padTokenId) padTokenId = tokenizer.bosTokenId();
    if (!padTokenId) throw QwenTokenizerError::padTokenNotInVocabulary(padToken);

    // The override comes first, then the configuration, then this default. A configured 3000000000
    // is clamped to 2147483647 and -1 to 0. An integer too large for 64 bits is parsed as floating
    // point, fails the integer test and leaves the default.
    int maxLength = kDefaultMaxLength;
    if (maxLengthOverride)
        maxLength = *maxLengthOverride;
    else if (config.contains("model_max_length") && config["model_max_length"].is_number_integer())
        maxLength = static_cast<int>(std::clamp<int64_t>(config["model_max_length"].get<int64_t>(), 0, INT32_MAX));

    // These ids come from added_tokens.json alone; a token without an entry there has no id.
    auto lookup = [&](const std::string& token) -> std::optional<int> {
        auto it = addedTokens.find(token);
        return it == addedTokens.end() ? std::nullopt : std::optional<int>(it->second);
    };
    // Captures a copy: tokenizer refers to the local built, which is gone once load returns, while
    // this function lives on in the result.
    EncodeFunction encode = [tokenizer](const std::string& text) { return tokenizer.encode(text); };
    // The chat framing depends on each marker being a single token. Checking here makes unsuitable
    // files fail at load, before a prompt is encoded.
    for (const char* token : {"<|im_start|>", "<|im_end|>"})
        if (encode(token).size() != 1) throw QwenTokenizerError::chatTokenMissing(token);
    // The prefix and suffix are encoded once here and reused by encode for each prompt.
    return QwenTokenizer(*padTokenId, maxLength, encode(editingPrefix), encode(closingText), tokenizer,
                         lookup(kImagePad), lookup(kVisionStart), lookup(kVisionEnd), encode);
}

QwenTokenizer::QwenTokenizer(int padTokenId, int maxLength, std::vector<int> prefixTokens,
                             std::vector<int> suffixTokens, kit::tokenizers::Tokenizer tokenizer,
                             std::optional<int> imageTokenId, std::optional<int> visionStartTokenId,
                             std::optional<int> visionEndTokenId, EncodeFunction encode)
    : encodeFunction_(std::move(encode)),
      prefixTokens_(std::move(prefixTokens)),
      suffixTokens_(std::move(suffixTokens)),
      tokenizer_(std::move(tokenizer)),
      padTokenId_(padTokenId),
      maxLength_(maxLength),
      imageTokenId_(imageTokenId),
      visionStartTokenId_(visionStartTokenId),
      visionEndTokenId_(visionEndTokenId) {}

// Encoding -----------------------------------------------------------------

int QwenTokenizer::effectiveMaxLength(std::optional<int> maxLength) const {
    // A caller can lower the limit but not raise it: with 131072 stored, 512 gives 512 and 200000
    // gives 131072.
    return maxLength ? std::min(maxLength_, *maxLength) : maxLength_;
}

// Makes each row exactly length wide, whatever the longest row is. For length 4, pad id 0 and a
// row of 7 8, the ids are 7 8 0 0 and the mask 1 1 0 0; a longer row loses its end. The pad id can
// be that of a real token, so the mask is what tells padding apart.
QwenTokenBatch QwenTokenizer::stack(const std::vector<std::vector<int>>& rows, int length) const {
    const size_t n = static_cast<size_t>(std::max(length, 0));
    std::vector<int32_t> ids(rows.size() * n, padTokenId_);
    std::vector<int32_t> mask(rows.size() * n, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        const size_t kept = std::min(rows[r].size(), n);
        std::copy_n(rows[r].begin(), kept, ids.begin() + static_cast<std::ptrdiff_t>(r * n));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * n), kept, 1);
    }
    const mx::Shape shape{static_cast<int>(rows.size()), static_cast<int>(n)};
    return {mx::array(ids.begin(), shape, mx::int32), mx::array(mask.begin(), shape, mx::int32)};
}

// Each prompt becomes a conversation of one user message, framed by the tokenizer's own
// encodeChat. Rows are cut in stack, from the end, without the protected suffix that encode has.
QwenTokenBatch QwenTokenizer::encodeChat(const std::vector<std::string>& prompts, std::optional<int> maxLength) const {
    const int n = effectiveMaxLength(maxLength);
    std::vector<std::vector<int>> rows;
    for (const std::string& prompt : prompts) {
        nlohmann::ordered_json messages = nlohmann::ordered_json::array({{{"role", "user"}, {"content", prompt}}});
        rows.push_back(tokenizer_.encodeChat(messages));
    }
    return stack(rows, n);
}

// Writes the chat framing by hand for a whole conversation and leaves an assistant turn open for
// the model to continue. Messages lacking a string role or string content are skipped, so an empty
// list still yields that open turn.
std::vector<int> QwenTokenizer::encodeChatForGeneration(const std::vector<nlohmann::json>& messages,
                                                        std::optional<int> maxLength) const {
    std::string text;
    for (const nlohmann::json& message : messages) {
        if (!message.is_object()) continue;
        auto role = message.find("role");
        auto content = message.find("content");
        if (role == message.end() || content == message.end() || !role->is_string() || !content->is_string()) continue;
        text += "<|im_start|>" + role->get<std::string>() + "\n" + content->get<std::string>() + "<|im_end|>\n";
    }
    text += "<|im_start|>assistant\n";
    std::vector<int> ids = encodeFunction_(text);
    const size_t n = static_cast<size_t>(std::max(effectiveMaxLength(maxLength), 0));
    if (ids.size() > n) ids.resize(n);
    return ids;
}

// The prompt is encoded apart from the framing, so the prefix and suffix token counts are known
// and trimmed can shorten the body alone. With a limit of 100, 60 prefix and 5 suffix tokens, 35
// body tokens remain.
QwenTokenBatch QwenTokenizer::encode(const std::vector<std::string>& prompts, std::optional<int> maxLength) const {
    const int n = effectiveMaxLength(maxLength);
    std::vector<std::vector<int>> rows;
    for (const std::string& prompt : prompts) {
        std::vector<int> row = prefixTokens_;
        std::vector<int> body = encodeFunction_(prompt);
        row.insert(row.end(), body.begin(), body.end());
        row.insert(row.end(), suffixTokens_.begin(), suffixTokens_.end());
        rows.push_back(trimmed(row, static_cast<size_t>(std::max(n, 0)), prefixTokens_.size(), suffixTokens_.size()));
    }
    return stack(rows, n);
}

QwenTokenBatch QwenTokenizer::encode(const std::string& prompt, const std::optional<std::string>& negativePrompt,
                                     std::optional<int> maxLength) const {
    // The negative prompt takes row 0 and the prompt row 1, an order that users of the batch must
    // follow. An empty negative prompt still counts as given.
    if (negativePrompt) return encode(std::vector<std::string>{*negativePrompt, prompt}, maxLength);
    return encode(std::vector<std::string>{prompt}, maxLength);
}

// Encodes the bare prompts without chat framing; an overlong row loses its end in stack.
QwenTokenBatch QwenTokenizer::encodePlain(const std::vector<std::string>& prompts, std::optional<int> maxLength) const {
    const int n = effectiveMaxLength(maxLength);
    std::vector<std::vector<int>> rows;
    for (const std::string& prompt : prompts) rows.push_back(encodeFunction_(prompt));
    return stack(rows, n);
}

std::string QwenTokenizer::decode(const std::vector<int>& tokens) const { return tokenizer_.decode(tokens, false); }

}  // namespace zimage
