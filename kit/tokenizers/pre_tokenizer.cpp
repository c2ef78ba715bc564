/*
 * Turns a pre-tokenizer tree into an ordered list of steps and runs a text through them to get the
 * words for the BPE model. PreTokenizer::fromJson walks the tree with addSteps, which flattens
 * nested sequences and compiles the patterns, so a pattern that does not compile fails at load and
 * not at the first prompt. PreTokenizer::split then feeds the pieces left by one step into the
 * next. Steps that cut do so through splitWith, which takes byte ranges from Regex and groups them
 * by a Behavior.
 */
#include "kit/tokenizers/pre_tokenizer.h"

// Must come before the include: pcre2.h uses it to map generic names such as pcre2_compile to the
// 8-bit library, where a code unit is a byte.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "kit/tokenizers/byte_level.h"
#include "kit/tokenizers/error.h"
#include "kit/tokenizers/json_fields.h"

namespace kit::tokenizers {

namespace {

/// The pattern that a ByteLevel step with "use_regex" splits with.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

/// A compiled Unicode-aware regular expression.
class Regex {
public:
    explicit Regex(const std::string& pattern) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF makes the pattern match code points, and PCRE2_UCP makes classes such as \s
        // follow Unicode properties. The UTF check is turned off for the pattern, so it must
        // already be valid UTF-8.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &code, &offset, nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            throw TokenizerError("invalid pre-tokenizer pattern at " + std::to_string(offset) + ": " +
                                 reinterpret_cast<const char*>(message));
        }
        // The result is not looked at because JIT is only a speed-up: where it is unavailable,
        // pcre2_match interprets the same compiled code.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        // A word of a real tokenizer's pattern takes a few dozen steps to match; a
        // pattern that backtracks without end (a hostile tokenizer file) fails its
        // match at this bound instead of stalling every prompt for seconds.
        context_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context_, matchStepLimit);
    }
    ~Regex() {
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// Byte ranges [start, end) of the non-overlapping matches in `text`.
    std::vector<std::pair<size_t, size_t>> matches(std::string_view text) const {
        std::vector<std::pair<size_t, size_t>> out;
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        // PCRE2 checks the UTF-8 from the start offset to the end on every call;
        // the first call checks the whole text, so the later ones skip it (the
        // start offsets always fall on character boundaries). Checking on every
        // call would make long texts take quadratic time.
        uint32_t options = 0;
        size_t start = 0;
        while (start <= text.size()) {
            // The whole text is passed with an offset, not the remaining suffix, so lookbehinds
            // still see the characters before start and the ranges need no shifting.
            int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, data,
                                 context_);
            options = PCRE2_NO_UTF_CHECK;
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) {
                pcre2_match_data_free(data);
                // A sound pattern takes about a step per character: only a very long
                // run is too much for it. On a short text the pattern is at fault.
                if (rc == PCRE2_ERROR_MATCHLIMIT && text.size() - start >= matchStepLimit / 4)
                    throw UnreadableTextError("the pre-tokenizer pattern takes too many steps on the text at byte " +
                                              std::to_string(start));
                // A quarter of the 100,000 steps is 25,000: with at least that many bytes left the
                // text is blamed above, with fewer the pattern is blamed here.
                if (rc == PCRE2_ERROR_MATCHLIMIT)
                    throw TokenizerError("the pre-tokenizer pattern takes too many steps on a short text: the "
                                         "tokenizer file's pattern is broken");
                throw TokenizerError("pre-tokenizer pattern failed on the text (code " + std::to_string(rc) + ")");
            }
            PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            size_t s = ovector[0], e = ovector[1];
            // Only non-empty matches are reported. For an empty match at byte 0 of a text
            // beginning with the bytes C3 A9, start becomes 1, then 2, because A9 is a
            // continuation byte; a start inside a character would break the promise behind
            // PCRE2_NO_UTF_CHECK.
            if (e > s) {
                out.emplace_back(s, e);
                start = e;
            } else {
                // An empty match: step over one character.
                start = e + 1;
                while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
            }
        }
        pcre2_match_data_free(data);
        return out;
    }

private:
    static constexpr uint32_t matchStepLimit = 100'000;
    pcre2_code* code_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

std::string escapeLiteral(const std::string& literal) {
    std::string out;
    for (char c : literal) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// What splitWith does with a match. Cutting "a--b" at "-" gives a, b for removed; a, -, -, b for
// isolated; a-, -, b for mergedWithPrevious; and a, --, b for contiguous.
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior behaviorNamed(const std::string& name) {
    if (name == "Removed") return Behavior::removed;
    if (name == "Isolated") return Behavior::isolated;
    if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::mergedWithNext;
    if (name == "Contiguous") return Behavior::contiguous;
    throw TokenizerError("unsupported split behavior \"" + name + "\"");
}

/// Cuts `text` at the matches of `regex` as `behavior` says; empty pieces are dropped.
void splitWith(const Regex& regex, Behavior behavior, bool invert, std::string_view text,
               std::vector<std::string>& out) {
    struct Piece {
        size_t start, end;
        bool match;
    };
    std::vector<Piece> pieces;
    size_t previous = 0;
    // Lays the matches and the gaps between them end to end, so the pieces cover the text without
    // holes and a span can grow by moving its end. With invert the gaps carry the match flag and
    // the regex matches do not.
    for (auto [s, e] : regex.matches(text)) {
        if (s > previous) pieces.push_back({previous, s, invert});
        pieces.push_back({s, e, !invert});
        previous = e;
    }
    if (previous < text.size()) pieces.push_back({previous, text.size(), invert});

    std::vector<std::pair<size_t, size_t>> spans;
    bool previousWasMatch = false;
    bool mergeIntoNext = false;
    for (const Piece& p : pieces) {
        switch (behavior) {
            case Behavior::isolated: spans.emplace_back(p.start, p.end); break;
            case Behavior::removed:
                if (!p.match) spans.emplace_back(p.start, p.end);
                break;
            case Behavior::contiguous:
                if (p.match && previousWasMatch && !spans.empty())
                    spans.back().second = p.end;
                else
                    spans.emplace_back(p.start, p.end);
                break;
            case Behavior::mergedWithPrevious:
                if (p.match && !spans.empty() && !previousWasMatch)
                    spans.back().second = p.end;
                else
                    spans.emplace_back(p.start, p.end);
                break;
            case Behavior::mergedWithNext:
                // The flag left by the previous piece decides: in "a-b" the match "-" opens a span
                // of its own, and "b" then extends it to "-b".
                if (mergeIntoNext && !spans.empty())
                    spans.back().second = p.end;
                else
                    spans.emplace_back(p.start, p.end);
                mergeIntoNext = p.match;
                break;
        }
        previousWasMatch = p.match;
    }
    for (auto [s, e] : spans)
        if (e > s) out.emplace_back(text.substr(s, e - s));
}

}  // namespace

// One stage of the pipeline. An apply must append to out and keep what is there, because split
// collects the output of several pieces in the same vector. Defining the class here keeps PCRE2
// out of the header.
class PreTokenizer::Step {
public:
    virtual ~Step() = default;
    virtual void apply(std::string_view piece, std::vector<std::string>& out) const = 0;
};

namespace {

class SplitStep : public PreTokenizer::Step {
public:
    SplitStep(const std::string& pattern, Behavior behavior, bool invert)
        : regex_(pattern),
          behavior_(behavior),
          invert_(invert) {}
    void apply(std::string_view piece, std::vector<std::string>& out) const override {
        splitWith(regex_, behavior_, invert_, piece, out);
    }

private:
    Regex regex_;
    Behavior behavior_;
    bool invert_;
};

// Cuts a piece with the built-in pattern, if asked, and then maps each word through
// byte_level::encode. A null regex_ means "use_regex" is off, and the piece stays one word.
class ByteLevelStep : public PreTokenizer::Step {
public:
    ByteLevelStep(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        if (useRegex) regex_ = std::make_unique<Regex>(kByteLevelPattern);
    }
    void apply(std::string_view piece, std::vector<std::string>& out) const override {
        std::string text(piece);
        // The space goes in before the cutting, so the pattern can attach it to the first word:
        // "hi you" becomes " hi you" and splits into " hi" and " you". It is added per piece, so
        // after an earlier Split step each piece not starting with a space gets one.
        if (addPrefixSpace_ && (text.empty() || text.front() != ' ')) text.insert(text.begin(), ' ');
        std::vector<std::string> words;
        if (regex_)
            splitWith(*regex_, Behavior::isolated, false, text, words);
        else if (!text.empty())
            words.push_back(text);
        for (const std::string& w : words) out.push_back(byte_level::encode(w));
    }

private:
    bool addPrefixSpace_;
    std::unique_ptr<Regex> regex_;
};

// Appends the steps of one tree node, recursing into sequences so that children run in list order;
// a null node adds nothing. An object without a "type" reads as an empty name and ends in the
// unsupported error.
void addSteps(const nlohmann::json& tree, std::vector<std::shared_ptr<const PreTokenizer::Step>>& steps) {
    if (tree.is_null()) return;
    if (!tree.is_object()) throw TokenizerError("the pre-tokenizer is not an object");
    std::string type = json_fields::text(tree, {"type"});
    if (type == "Sequence") {
        const nlohmann::json* list = json_fields::find(tree, {"pretokenizers", "preTokenizers"});
        if (!list || !list->is_array()) throw TokenizerError("a pre-tokenizer sequence has no list");
        for (const auto& child : *list) addSteps(child, steps);
    } else if (type == "Split") {
        const nlohmann::json* pattern = json_fields::find(tree, {"pattern"});
        std::string regex;
        if (pattern && pattern->is_object() && pattern->contains("Regex") && (*pattern)["Regex"].is_string())
            regex = (*pattern)["Regex"].get<std::string>();
        else if (pattern && pattern->is_object() && pattern->contains("String") && (*pattern)["String"].is_string())
            regex = escapeLiteral((*pattern)["String"].get<std::string>());
        else
            throw TokenizerError("a Split pre-tokenizer has no pattern");
        steps.push_back(std::make_shared<SplitStep>(regex,
                                                    behaviorNamed(json_fields::text(tree, {"behavior"}, "Isolated")),
                                                    json_fields::flag(tree, {"invert"}, false)));
    } else if (type == "ByteLevel") {
        steps.push_back(
            std::make_shared<ByteLevelStep>(json_fields::flag(tree, {"add_prefix_space", "addPrefixSpace"}, true),
                                            json_fields::flag(tree, {"use_regex", "useRegex"}, true)));
    } else {
        throw TokenizerError("unsupported pre-tokenizer \"" + type + "\"");
    }
}

}  // namespace

PreTokenizer PreTokenizer::fromJson(const nlohmann::json& tree) {
    PreTokenizer result;
    addSteps(tree, result.steps_);
    return result;
}

std::vector<std::string> PreTokenizer::split(std::string_view text) const {
    std::vector<std::string> pieces{std::string(text)};
    for (const auto& step : steps_) {
        std::vector<std::string> next;
        for (const std::string& piece : pieces) step->apply(piece, next);
        pieces = std::move(next);
    }
    return pieces;
}

}  // namespace kit::tokenizers
