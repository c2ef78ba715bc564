/*
 * Loads added tokens from JSON and cuts text around them. `fromJson` appends each token to
 * `tokens_` and maps its content and its id to its index there, so both lookups reach the same
 * list. `split` walks the text character by character, trying the tokens of the requested kind,
 * and returns spans that, joined in order, give the whole text again.
 */
#include "kit/tokenizers/added_vocabulary.h"

#include <unicode/uchar.h>

#include "kit/tokenizers/error.h"
#include "kit/tokenizers/json_fields.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers {

namespace {

/// The code point that starts at byte `i` (which must begin a character).
char32_t codePointAt(std::string_view s, size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting them gives the length: `é` (C3
    // A9) has n = 2.
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    std::u32string cps = unicode::decode(s.substr(i, n));
    return cps.empty() ? 0 : cps.front();
}

/// The start of the character that ends just before byte `i`.
size_t previousCharacter(std::string_view s, size_t i) {
    // Requires `i > 0`, since the first step back is taken before any check.
    do --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    return i;
}

size_t nextCharacter(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// The underscore is tested separately because `u_isalnum` covers only letters and digits.
bool isWordCharacter(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) || c == U'_'; }

}  // namespace

AddedVocabulary AddedVocabulary::fromJson(const nlohmann::json& list) {
    AddedVocabulary vocabulary;
    if (list.is_null()) return vocabulary;
    if (!list.is_array()) throw TokenizerError("the added tokens are not an array");
    for (const auto& entry : list) {
        const nlohmann::json* id = json_fields::find(entry, {"id"});
        const nlohmann::json* content = json_fields::find(entry, {"content"});
        // Empty content must be refused: in `split` it would match at every position without
        // moving `i` forward.
        if (!id || !id->is_number_integer() || !content || !content->is_string() || content->get<std::string>().empty())
            throw TokenizerError("malformed added token " + entry.dump());
        AddedToken token;
        token.id = id->get<int>();
        token.content = content->get<std::string>();
        token.special = json_fields::flag(entry, {"special"}, false);
        token.singleWord = json_fields::flag(entry, {"single_word", "singleWord"}, false);
        token.lstrip = json_fields::flag(entry, {"lstrip"}, false);
        token.rstrip = json_fields::flag(entry, {"rstrip"}, false);
        token.normalized = json_fields::flag(entry, {"normalized"}, !token.special);
        // `split` compares bytes, so a token sought in normalized text must be in NFC too.
        // `tokenToId` then finds it under its NFC form.
        if (token.normalized) token.content = unicode::nfc(token.content);
        // For a repeated content or id the maps point to the last entry, while `tokens_` keeps the
        // earlier ones as well.
        vocabulary.byContent_[token.content] = vocabulary.tokens_.size();
        vocabulary.byId_[token.id] = vocabulary.tokens_.size();
        vocabulary.tokens_.push_back(std::move(token));
    }
    return vocabulary;
}

std::optional<int> AddedVocabulary::tokenToId(std::string_view content) const {
    auto it = byContent_.find(std::string(content));
    if (it == byContent_.end()) return std::nullopt;
    return tokens_[it->second].id;
}

// The pointer leads into `tokens_`, so it is valid only as long as this vocabulary exists and is
// not changed; an unknown id gives null.
const AddedToken* AddedVocabulary::token(int id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &tokens_[it->second];
}

std::vector<AddedVocabulary::Span> AddedVocabulary::split(std::string_view text, bool normalized) const {
    std::vector<Span> spans;
    size_t plainStart = 0;  // start of the plain text not yet emitted
    size_t i = 0;
    while (i < text.size()) {
        // The longest token that matches at i.
        const AddedToken* best = nullptr;
        for (const AddedToken& token : tokens_) {
            if (token.normalized != normalized) continue;
            // Only a strictly longer match replaces `best`, so of two entries with the same
            // content the earlier one stays.
            if (best && token.content.size() <= best->content.size()) continue;
            if (text.compare(i, token.content.size(), token.content) != 0) continue;
            // A single-word token may not touch a word character on either side: "cat" matches in
            // "a cat." but not in "cats" or "_cat".
            if (token.singleWord) {
                size_t end = i + token.content.size();
                bool before = i > 0 && isWordCharacter(codePointAt(text, previousCharacter(text, i)));
                bool after = end < text.size() && isWordCharacter(codePointAt(text, end));
                if (before || after) continue;
            }
            best = &token;
        }
        if (!best) {
            i = nextCharacter(text, i);
            continue;
        }
        size_t start = i, end = i + best->content.size();
        // Stops at `plainStart`, so white space already given to the previous span is not taken
        // twice. With "a <x> b" and an `lstrip` token "<x>", `start` moves from 2 to 1 and the
        // spans are "a", " <x>" and " b".
        if (best->lstrip)
            while (start > plainStart && unicode::isWhitespace(codePointAt(text, previousCharacter(text, start))))
                start = previousCharacter(text, start);
        if (best->rstrip)
            while (end < text.size() && unicode::isWhitespace(codePointAt(text, end))) end = nextCharacter(text, end);
        if (start > plainStart)
            spans.push_back({std::string(text.substr(plainStart, start - plainStart)), std::nullopt});
        spans.push_back({std::string(text.substr(start, end - start)), best->id});
        plainStart = i = end;
    }
    if (plainStart < text.size()) spans.push_back({std::string(text.substr(plainStart)), std::nullopt});
    return spans;
}

}  // namespace kit::tokenizers
