/*
 * Builds a BPE vocabulary with ranked merges from JSON and turns words into ids with it.
 * `fromJson` fills the vocabulary first, because the merges are resolved to ids through it and
 * stored under the pair of ids they join. `tokenize` starts from one symbol per character and uses
 * a priority queue to join neighbours until no stored merge applies, then appends the remaining
 * ids to the caller's vector.
 */
#include "kit/tokenizers/bpe_model.h"

#include <queue>

#include "kit/tokenizers/error.h"
#include "kit/tokenizers/json_fields.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers {

BpeModel BpeModel::fromJson(const nlohmann::json& model) {
    if (!model.is_object()) throw TokenizerError("the tokenizer model is not an object");
    std::string type = json_fields::text(model, {"type"}, "BPE");
    if (type != "BPE") throw TokenizerError("unsupported tokenizer model \"" + type + "\"");

    BpeModel bpe;
    const nlohmann::json* vocab = json_fields::find(model, {"vocab"});
    if (!vocab || !vocab->is_object()) throw TokenizerError("the BPE model has no vocabulary object");
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_integer()) throw TokenizerError("vocabulary id of \"" + token + "\" is not an integer");
        bpe.vocab_[token] = id.get<int>();
        // If two tokens share an id, the later one replaces the earlier in `tokens_`, while
        // `vocab_` keeps both.
        bpe.tokens_[id.get<int>()] = token;
    }

    auto idOf = [&](const std::string& token) {
        auto it = bpe.vocab_.find(token);
        if (it == bpe.vocab_.end()) throw TokenizerError("merge token \"" + token + "\" is not in the vocabulary");
        return it->second;
    };
    if (const nlohmann::json* merges = json_fields::find(model, {"merges"})) {
        if (!merges->is_array()) throw TokenizerError("the BPE merges are not an array");
        int rank = 0;
        for (const auto& merge : *merges) {
            std::string left, right;
            if (merge.is_string()) {
                const std::string& rule = merge.get_ref<const std::string&>();
                size_t space = rule.find(' ');
                // Exactly one space is allowed, since a second would leave the split between left
                // and right ambiguous. Tokens that contain spaces need the pair form.
                if (space == std::string::npos || rule.find(' ', space + 1) != std::string::npos)
                    throw TokenizerError("malformed merge \"" + rule + "\"");
                left = rule.substr(0, space);
                right = rule.substr(space + 1);
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
                left = merge[0].get<std::string>();
                right = merge[1].get<std::string>();
            } else {
                throw TokenizerError("malformed merge " + merge.dump());
            }
            int newId = idOf(left + right);
            // `try_emplace` keeps the first rule for a repeated pair and so its better rank. The
            // duplicate still uses up a rank number, which leaves the order of the other rules
            // intact.
            bpe.merges_.try_emplace(pairKey(idOf(left), idOf(right)), Merge{rank++, newId});
        }
    }

    std::string unk = json_fields::text(model, {"unk_token", "unkToken"});
    // An unknown token missing from the vocabulary leaves `unkId_` empty, so `tokenize` drops
    // unknown characters.
    if (!unk.empty()) bpe.unkId_ = bpe.tokenToId(unk);
    bpe.ignoreMerges_ = json_fields::flag(model, {"ignore_merges", "ignoreMerges"}, false);
    return bpe;
}

std::optional<int> BpeModel::tokenToId(std::string_view token) const {
    auto it = vocab_.find(std::string(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

const std::string* BpeModel::idToToken(int id) const {
    auto it = tokens_.find(id);
    return it == tokens_.end() ? nullptr : &it->second;
}

void BpeModel::tokenize(std::string_view word, std::vector<int>& ids) const {
    if (word.empty()) return;
    // A word that is in the vocabulary as a whole skips the merging; any other word goes on to the
    // merge steps below.
    if (ignoreMerges_) {
        if (auto id = tokenToId(word)) {
            ids.push_back(*id);
            return;
        }
    }

    // One symbol per character; unknown characters become the unknown token,
    // or are dropped when the model has none.
    struct Symbol {
        int id;
        int prev;
        int next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    std::string character;
    for (char32_t cp : unicode::decode(word)) {
        character.clear();
        unicode::append(character, cp);
        std::optional<int> id = tokenToId(character);
        if (!id) {
            if (!unkId_) continue;
            id = unkId_;
        }
        // The index comes from `symbols`, not from the word, so the neighbours of a dropped
        // character become adjacent and can merge.
        int index = static_cast<int>(symbols.size());
        symbols.push_back({*id, index - 1, index + 1, true});
    }
    if (symbols.empty()) return;
    symbols.back().next = -1;

    // Apply merges lowest rank first, leftmost first among equal ranks.
    struct Candidate {
        int rank;
        int pos;
        int newId;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    // `std::greater` turns the queue into a min-heap, which puts the lowest rank on top.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto push = [&](int pos) {
        int next = symbols[pos].next;
        if (next < 0) return;
        auto it = merges_.find(pairKey(symbols[pos].id, symbols[next].id));
        if (it != merges_.end()) queue.push({it->second.rank, pos, it->second.newId});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) push(i);

    while (!queue.empty()) {
        Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[top.pos];
        // Queued candidates are not removed when a neighbour changes, so each is checked again
        // here. With merges "b c", "a b", "a bc" and the word "abc", "b c" goes first; the queued
        // "a b" at position 0 then finds the pair a, bc, whose result differs, and is skipped. The
        // candidate pushed for "a bc" finishes the word.
        if (!left.alive || left.next < 0) continue;
        Symbol& right = symbols[left.next];
        auto it = merges_.find(pairKey(left.id, right.id));
        if (it == merges_.end() || it->second.newId != top.newId) continue;
        left.id = top.newId;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = top.pos;
        // The merged symbol has a new id, so the pairs on both of its sides are new and have to be
        // looked up again.
        if (left.prev >= 0) push(left.prev);
        push(top.pos);
    }
    // Starting at 0 is sound because a merge removes the right symbol, so the first one stays in
    // the list.
    for (int i = 0; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
}

}  // namespace kit::tokenizers
