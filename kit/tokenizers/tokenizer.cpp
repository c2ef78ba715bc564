/*
 * Joins added vocabulary, normalization, pre-tokenizer, BPE model and chat template into one
 * tokenizer. Tokenizer::fromTrees fills a State once, and the other methods only read it through a
 * shared pointer to const, so copies of a Tokenizer share the same tables. encode repairs the
 * bytes, takes out added tokens, normalizes what is left and passes the words to the model; decode
 * goes from ids back to bytes and then to text. applyChatTemplate renders a conversation to text,
 * which encodeChat sends through encode.
 */
#include "kit/tokenizers/tokenizer.h"

#include "kit/tokenizers/added_vocabulary.h"
#include "kit/tokenizers/bpe_model.h"
#include "kit/tokenizers/byte_level.h"
#include "kit/tokenizers/chat_template.h"
#include "kit/tokenizers/error.h"
#include "kit/tokenizers/json_fields.h"
#include "kit/tokenizers/pre_tokenizer.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers {

// Everything a loaded tokenizer knows. After loading, either chatTemplate is set or
// chatTemplateProblem holds the reason it is not, and applyChatTemplate relies on that pair.
struct Tokenizer::State {
    BpeModel model;
    PreTokenizer preTokenizer;
    AddedVocabulary added;
    bool nfc = false;
    bool byteLevelDecoder = false;
    std::shared_ptr<const ChatTemplate> chatTemplate;
    std::string chatTemplateProblem;       // why there is no usable template
    nlohmann::ordered_json specialTokens;  // "bos_token", "eos_token", … as texts, for the template
    std::optional<int> eosId;
    std::optional<int> bosId;
};

namespace {

/// Whether a normalizer tree asks for NFC (the only normalization supported).
bool readNormalizer(const nlohmann::json& tree) {
    if (tree.is_null()) return false;
    std::string type = json_fields::text(tree, {"type"});
    if (type == "NFC") return true;
    if (type == "Sequence") {
        const nlohmann::json* list = json_fields::find(tree, {"normalizers"});
        if (!list || !list->is_array()) throw TokenizerError("a normalizer sequence has no list");
        bool nfc = false;
        // The recursive call has to stand left of nfc: the other way round, children after the
        // first NFC would be skipped and an unsupported one among them would go unnoticed.
        for (const auto& child : *list) nfc = readNormalizer(child) || nfc;
        return nfc;
    }
    throw TokenizerError("unsupported normalizer \"" + type + "\"");
}

/// Whether the decoder is ByteLevel (true) or absent (false).
bool readDecoder(const nlohmann::json& tree) {
    if (tree.is_null()) return false;
    std::string type = json_fields::text(tree, {"type"});
    if (type == "ByteLevel") return true;
    throw TokenizerError("unsupported decoder \"" + type + "\"");
}

/// A special token entry of a configuration: a text, or an object with "content".
std::optional<std::string> tokenText(const nlohmann::json& config, const char* key) {
    // The contains check must come before the lookup: operator[] on a const JSON object requires
    // the key to exist.
    if (!config.is_object() || !config.contains(key)) return std::nullopt;
    const nlohmann::json& node = config[key];
    if (node.is_string()) return node.get<std::string>();
    if (node.is_object() && node.contains("content") && node["content"].is_string())
        return node["content"].get<std::string>();
    return std::nullopt;
}

}  // namespace

Tokenizer Tokenizer::fromTrees(const nlohmann::json& config, const nlohmann::json& data) {
    if (!data.is_object()) throw TokenizerError("the tokenizer data is not an object");
    if (!config.is_object()) throw TokenizerError("the tokenizer configuration is not an object");
    auto state = std::make_shared<State>();
    // A named null lets the conditionals below bind a reference to either side without copying a
    // tree. PreTokenizer::fromJson, readNormalizer and readDecoder take it as an absent part.
    const nlohmann::json null;
    const nlohmann::json* model = json_fields::find(data, {"model"});
    if (!model) throw TokenizerError("the tokenizer data has no model");
    state->model = BpeModel::fromJson(*model);
    const nlohmann::json* pre = json_fields::find(data, {"pre_tokenizer", "preTokenizer"});
    state->preTokenizer = PreTokenizer::fromJson(pre ? *pre : null);
    const nlohmann::json* normalizer = json_fields::find(data, {"normalizer"});
    state->nfc = readNormalizer(normalizer ? *normalizer : null);
    const nlohmann::json* decoder = json_fields::find(data, {"decoder"});
    state->byteLevelDecoder = readDecoder(decoder ? *decoder : null);
    const nlohmann::json* added = json_fields::find(data, {"added_tokens", "addedTokens"});
    state->added = AddedVocabulary::fromJson(added ? *added : null);

    // The tokenizer is made while the state it shares is still being filled, so that tokenToId can
    // be used below; that call needs only the model and the added tokens, which are loaded by now.
    Tokenizer tokenizer(state);
    state->specialTokens = nlohmann::ordered_json::object();
    for (const char* key :
         {"bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token"}) {
        if (auto text = tokenText(config, key)) state->specialTokens[key] = *text;
    }
    if (auto eos = tokenText(config, "eos_token")) state->eosId = tokenizer.tokenToId(*eos);
    if (auto bos = tokenText(config, "bos_token")) state->bosId = tokenizer.tokenToId(*bos);

    const nlohmann::json* chatTemplate = json_fields::find(config, {"chat_template"});
    std::optional<std::string> source;
    if (chatTemplate && chatTemplate->is_string()) {
        source = chatTemplate->get<std::string>();
    } else if (chatTemplate && chatTemplate->is_array()) {
        // In the list form only an entry named "default" is used; if several carry that name, the
        // last one with a text template wins.
        for (const auto& entry : *chatTemplate) {
            if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template") &&
                entry["template"].is_string())
                source = entry["template"].get<std::string>();
        }
    }
    if (!source) {
        state->chatTemplateProblem = "the tokenizer configuration has no chat template";
    } else {
        try {
            state->chatTemplate = std::make_shared<const ChatTemplate>(*source);
        } catch (const ChatTemplateError& e) {
            // A template that does not parse is kept as a message, since encode and decode work
            // without it; applyChatTemplate throws it later.
            state->chatTemplateProblem = e.detail();
        }
    }
    return tokenizer;
}

std::vector<int> Tokenizer::encode(std::string_view bytes) const {
    const State& s = *state_;
    // Invalid byte sequences become U+FFFD before anything else looks at the
    // text, so every later stage sees valid UTF-8 whatever the input.
    std::string repaired;
    std::string_view text = bytes;
    if (!unicode::isValid(bytes)) {
        repaired = unicode::lossy(bytes);
        text = repaired;
    }
    std::vector<int> ids;
    // Added tokens are searched for twice: first in the repaired text, then, with the flag true,
    // in the normalized stretches between the first finds. Only spans without an id go on, so NFC
    // cannot alter a token already found.
    for (const auto& raw : s.added.split(text, false)) {
        if (raw.id) {
            ids.push_back(*raw.id);
            continue;
        }
        std::string normalized = s.nfc ? unicode::nfc(raw.text) : raw.text;
        for (const auto& span : s.added.split(normalized, true)) {
            if (span.id) {
                ids.push_back(*span.id);
                continue;
            }
            for (const std::string& word : s.preTokenizer.split(span.text)) s.model.tokenize(word, ids);
        }
    }
    return ids;
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    const State& s = *state_;
    std::string bytes;
    for (int id : ids) {
        const std::string* token = nullptr;
        if (const AddedToken* added = s.added.token(id)) {
            if (added->special && skipSpecialTokens) continue;
            token = &added->content;
        } else {
            token = s.model.idToToken(id);
        }
        if (!token) continue;
        bytes += s.byteLevelDecoder ? byte_level::decodeToken(*token) : *token;
    }
    // Repair runs on the joined bytes, not per token, because one character may be spread over
    // tokens: C3 from one and A9 from the next make é only once joined.
    return unicode::lossy(bytes);
}

std::optional<int> Tokenizer::tokenToId(std::string_view token) const {
    // Added tokens are asked first, here and in idToToken, so they win over a model entry with the
    // same text or id.
    if (auto id = state_->added.tokenToId(token)) return id;
    return state_->model.tokenToId(token);
}

std::optional<std::string> Tokenizer::idToToken(int id) const {
    if (const AddedToken* added = state_->added.token(id)) return added->content;
    if (const std::string* token = state_->model.idToToken(id)) return *token;
    return std::nullopt;
}

std::optional<int> Tokenizer::eosTokenId() const { return state_->eosId; }
std::optional<int> Tokenizer::bosTokenId() const { return state_->bosId; }

std::string Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages) const {
    const State& s = *state_;
    if (!s.chatTemplate) throw ChatTemplateError(s.chatTemplateProblem);
    nlohmann::ordered_json context = s.specialTokens;
    context["messages"] = messages;
    context["add_generation_prompt"] = true;
    return s.chatTemplate->render(context);
}

std::vector<int> Tokenizer::encodeChat(const nlohmann::ordered_json& messages) const {
    // encode does not read bosId or eosId, so a start or end token has to be written by the
    // template itself.
    return encode(applyChatTemplate(messages));
}

}  // namespace kit::tokenizers
