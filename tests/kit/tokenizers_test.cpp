/*
 * Checks the tokenizer and its chat templates against recorded answers, then checks how both of
 * them fail. The golden tests build a tokenizer from two JSON trees, encode, decode or render each
 * recorded input, and compare with the output stored beside it. The failure tests write small
 * trees and templates in place and expect a typed error after a bounded amount of work. Templates
 * are tried through the tokenizer and also alone, with an empty object as variables where they
 * need none.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kit/tokenizers/chat_template.h"
#include "kit/tokenizers/error.h"
#include "kit/tokenizers/tokenizer.h"

namespace {

using kit::tokenizers::ChatTemplate;
using kit::tokenizers::ChatTemplateError;
using kit::tokenizers::Tokenizer;
using kit::tokenizers::TokenizerError;
using kit::tokenizers::UnreadableTextError;
using Json = nlohmann::ordered_json;

// The folder comes from a macro set by the build. The closing slash is needed, since file names
// are appended directly.
const std::string kData = std::string(QUORVANE_TEST_DATA) + "/tokenizer/";

// A missing or empty file makes the parser throw, so the test fails with an exception rather than
// going on with an empty tree.
nlohmann::json readJson(const std::string& path) {
    std::ifstream file(path);
    return nlohmann::json::parse(file);
}

// Read as ordered JSON, which keeps the keys of a message as they stand in the file. A template
// that prints or walks a mapping would otherwise see them sorted.
Json goldens() {
    std::ifstream file(kData + "goldens.json");
    return Json::parse(file);
}

Tokenizer goldenTokenizer() {
    return Tokenizer::fromTrees(readJson(kData + "bpe/tokenizer_config.json"), readJson(kData + "bpe/tokenizer.json"));
}

TEST(Tokenizer, EncodesAndDecodesAsTheReferenceLibrary) {
    Tokenizer tokenizer = goldenTokenizer();
    const Json g = goldens();  // a range-for over goldens()["encode"] would read a destroyed temporary
    for (const Json& c : g["encode"]) {
        const std::string text = c["text"];
        // Adds the text to the message of a failed check, since the loop itself would not tell
        // which case went wrong.
        SCOPED_TRACE(text);
        std::vector<int> ids = tokenizer.encode(text);
        EXPECT_EQ(ids, c["ids"].get<std::vector<int>>());
        EXPECT_EQ(tokenizer.decode(ids), c["decoded"].get<std::string>());
    }
}

TEST(Tokenizer, InvalidUtf8IsReadAsReplacementCharactersBeforeNormalisation) {
    Tokenizer tokenizer = goldenTokenizer();
    struct Case {
        std::string bytes, sameAs;
    };
    // "\xe2\x82" begins a three-byte character that never ends and gives one U+FFFD, while the
    // overlong pair gives two and the encoded surrogate three. The literal is split before "b"
    // because b is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"\xff", "\uFFFD"},
        {"e\u0301\xff", "\u00e9\uFFFD"},  // composed, whatever follows
        {"a\xe2\x82"
         "b",
         "a\uFFFDb"},                                                        // a cut-off sequence is one character
        {"\xc0\xaf 12 \xed\xa0\x80", "\uFFFD\uFFFD 12 \uFFFD\uFFFD\uFFFD"},  // overlong, surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sameAs);
        EXPECT_EQ(tokenizer.encode(c.bytes), tokenizer.encode(c.sameAs));
        // Two empty results would also be equal, so this makes sure that the bad bytes did yield
        // tokens.
        EXPECT_FALSE(tokenizer.encode(c.bytes).empty());
    }
}

TEST(Tokenizer, LongTextsEncodeAsTheirPieces) {
    // Many short matches over one long text: every piece must be found, not
    // only the first ones (the pattern's UTF-8 check is done once per text).
    Tokenizer tokenizer = goldenTokenizer();
    std::string text;
    std::vector<int> expected;
    const auto piece = tokenizer.encode("7\u00e9 ");
    for (int i = 0; i < 2000; ++i) {
        text += "7\u00e9 ";
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(tokenizer.encode(text), expected);
}

TEST(Tokenizer, LooksUpTokensAndSpecialIds) {
    Tokenizer tokenizer = goldenTokenizer();
    // The lookups give optionals. This one is asserted because it is dereferenced below.
    ASSERT_TRUE(tokenizer.tokenToId("<|im_end|>"));
    EXPECT_EQ(tokenizer.eosTokenId(), tokenizer.tokenToId("<|im_end|>"));
    EXPECT_EQ(tokenizer.bosTokenId(), std::nullopt);  // "bos_token": null
    EXPECT_EQ(tokenizer.tokenToId("no such token"), std::nullopt);
    EXPECT_EQ(tokenizer.idToToken(*tokenizer.tokenToId("<|im_start|>")), "<|im_start|>");
    const int imEnd = *tokenizer.tokenToId("<|im_end|>");
    // With the second argument true, special tokens are left out of the text, so the end marker
    // alone decodes to nothing. The next check leaves it at its default and keeps the marker.
    EXPECT_EQ(tokenizer.decode({imEnd}, true), "");
    EXPECT_EQ(tokenizer.decode({imEnd, 999999}), "<|im_end|>");  // unknown ids are skipped
}

TEST(Tokenizer, RendersTheChatTemplateAsJinja) {
    Tokenizer tokenizer = goldenTokenizer();
    const Json g = goldens();
    for (const Json& c : g["chat"]) {
        SCOPED_TRACE(c["messages"].dump());
        EXPECT_EQ(tokenizer.applyChatTemplate(c["messages"]), c["rendered"].get<std::string>());
        // encodeChat has to give the recorded ids for the same messages, which covers the markers
        // that the template writes as well as the text.
        EXPECT_EQ(tokenizer.encodeChat(c["messages"]), c["ids"].get<std::vector<int>>());
    }
}

TEST(ChatTemplate, RendersTheWiderSubsetAsJinja) {
    Json g = goldens();
    // Parsed once and rendered for each case, so a render must leave nothing behind that changes
    // the next one.
    ChatTemplate renderer(g["feature_template"].get<std::string>());
    for (const Json& c : g["features"]) {
        SCOPED_TRACE(c["messages"].dump());
        EXPECT_EQ(renderer.render(Json{{"messages", c["messages"]}}), c["rendered"].get<std::string>());
    }
    // Integers at the ends of their range, as Python computes them.
    const std::pair<const char*, const char*> edges[] = {
        {"{{ range(9223372036854775806, 9223372036854775807, 2) | list }}", "[9223372036854775806]"},
        {"{{ range(-9223372036854775807, 9223372036854775807, 9223372036854775807) | list }}",
         "[-9223372036854775807, 0]"},
        {"{{ range(3, -1, -2) | list }}", "[3, 1]"},
        {"{{ 'abc'[1::9223372036854775807] }}", "b"},
        {"{{ [1, 2, 3][::-9223372036854775807] }}", "[3]"},
        {"{{ (-9223372036854775807 - 1) % -1 }}", "0"},
    };
    // These sit where plain 64-bit arithmetic would overflow. In the first, adding 2 to
    // 9223372036854775806 passes the maximum, so the range has to end after one item. In the
    // second, the items are -9223372036854775807 and 0; the next sum equals the stop, which is
    // excluded. In the slices, the step leaves the sequence after one item. The remainder of the
    // minimum by -1 is 0, though computing it directly is undefined in C++.
    for (const auto& [source, rendered] : edges) EXPECT_EQ(ChatTemplate(source).render(Json::object()), rendered) << source;
    // Escapes in string literals, as Python reads them.
    EXPECT_EQ(ChatTemplate(R"({{ '\u00E9\x41\n\'' }})").render(Json::object()), "\u00e9A\n'");
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Each template has to end in a ChatTemplateError whose detail contains the given words. Any other
// exception leaves the loop and fails the test, and a hang or crash would take the whole run with
// it.
TEST(ChatTemplate, FailsWithAnErrorInsteadOfHangingOrCrashing) {
    struct Case {
        const char* name;
        std::string source;
        const char* message;  // part of the error's detail
    };
    // Values that double at each step of a loop.
    const std::string text = "{% set s = namespace(v='ab') %}", list = "{% set s = namespace(v=[1]) %}";
    // The value lives in a namespace because a plain set inside a Jinja loop is forgotten after
    // each round. Starting from the two bytes of 'ab', 30 doublings already make 2 GiB, so 200
    // rounds can end only through a limit.
    const std::string loop = "{% for i in range(200) %}", end = "{% endfor %}";
    // The cases aim at different limits. Nested loops of 100000 each would make 10^10 rounds
    // without output. In "long text copied", 22 doublings turn 2 bytes into 8 MiB, which the size
    // limit lets pass, so it is the 200000 copies that have to count as work. The long chains and
    // nestings are about depth, in the parser or in the values.
    const Case cases[] = {
        {"huge range", "{% for i in range(1000000000) %}x{% endfor %}", "range"},
        {"nested loops", "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}",
         "iterations"},
        {"recursive macro", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "nested too deeply"},
        {"raise_exception", "{{ raise_exception('Only user and assistant roles') }}", "Only user and assistant roles"},
        {"unclosed if", "{% if true %}x", "missing {% endif %}"},
        {"broken expression", "{{ 1 + }}", "unexpected end"},
        {"unknown statement", "{% include 'other.jinja' %}", "unsupported statement"},
        {"unclosed tag", "{{ messages", "unclosed tag"},
        {"escape without hex digits", "{{ '\\upper' }}", "invalid escape"},
        {"attribute of undefined", "{{ nothing.role }}", "undefined"},
        {"unknown filter", "{{ 'a' | shout }}", "unknown filter"},
        {"deep nesting",
         "{{ "
         "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
         "(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1 "
         "}}",
         "nested too deeply"},
        // Each of these overflowed the stack, or ran for minutes or until memory ran out.
        {"deeply nested blocks", repeated("{% if true %}", 100'000) + "x" + repeated("{% endif %}", 100'000),
         "nested too deeply"},
        {"long filter chain", "{{ 'a'" + repeated(" | trim", 100'000) + " }}", "nested too deeply"},
        {"long sum", "{{ 1" + repeated(" + 1", 100'000) + " }}", "nested too deeply"},
        {"text doubled", text + loop + "{% set s.v = s.v ~ s.v %}" + end, "size limit"},
        {"text doubled by replace", text + loop + "{% set s.v = s.v.replace('a', 'aa') %}" + end, "size limit"},
        {"list doubled", list + loop + "{% set s.v = s.v + s.v %}" + end, "work limit"},
        {"list doubled in depth", list + loop + "{% set s.v = [s.v, s.v] %}" + end + "{{ s.v | tojson }}",
         "work limit"},
        {"list nested", list + "{% for i in range(100000) %}{% set s.v = [s.v] %}" + end, "nested too deeply"},
        {"long text copied", text + repeated("{% set s.v = s.v + s.v %}", 22) +
                                 "{% for i in range(200000) %}{% set copy = s.v %}" + end,
         "work limit"},
        {"range in a loop", "{% for i in range(200000) %}{% set r = range(200000) %}" + end, "work limit"},
        {"integer overflow", "{{ 9223372036854775807 + 1 }}", "integer out of range"},
        {"negated minimum", "{{ -(-9223372036854775807 - 1) }}", "integer out of range"},
        {"minimum divided by -1", "{{ (-9223372036854775807 - 1) // -1 }}", "integer out of range"},
        {"float too large for int", "{{ (10.0 ** 300) | int }}", "integer out of range"},
        {"items of a boolean", "{{ true | items }}", "no method 'items' on a boolean"},
        {"indent of a billion", "{{ [[[1]]] | tojson(indent=1000000000) }}", "size limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Parsing and rendering share the try block, so a case passes whichever of the two
            // reports the error.
            ChatTemplate(c.source).render(Json::object());
            ADD_FAILURE() << "rendered without an error";
        } catch (const ChatTemplateError& e) {
            EXPECT_NE(e.detail().find(c.message), std::string::npos) << e.detail();
        }
    }

    ChatTemplate::Limits small;
    // The loop writes 20 characters against a limit of 10, which shows that limits given to the
    // constructor are the ones applied.
    small.maxOutputBytes = 10;
    EXPECT_THROW(ChatTemplate("{% for i in range(20) %}x{% endfor %}", small).render(Json::object()),
                 ChatTemplateError);
}

TEST(Tokenizer, RejectsUnusableFiles) {
    const nlohmann::json config = {{"eos_token", "b"}};
    const nlohmann::json vocab = {{"a", 0}, {"b", 1}};
    // Each tree has one thing wrong. The first merge joins "a" and "b" into "ab", which has no id;
    // "((" is no valid pattern; "zero" is no number; and the last has its vocabulary outside
    // "model".
    const nlohmann::json bad[] = {
        {{"model", {{"vocab", vocab}, {"merges", {"a b"}}}}},                      // "ab" not in the vocabulary
        {{"model", {{"type", "WordPiece"}, {"vocab", vocab}}}},                    // another model
        {{"model", {{"vocab", vocab}}}, {"normalizer", {{"type", "Lowercase"}}}},  // unsupported normalizer
        {{"model", {{"vocab", vocab}}}, {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(("}}}}}},
        {{"model", {{"vocab", {{"a", "zero"}}}}}},
        {{"vocab", vocab}},
    };
    for (const auto& data : bad) EXPECT_THROW(Tokenizer::fromTrees(config, data), TokenizerError) << data.dump();

    Tokenizer withoutTemplate = Tokenizer::fromTrees(config, {{"model", {{"vocab", vocab}}}});
    // A tokenizer without a chat template can still be built and used for encoding; only asking it
    // for a chat is an error.
    EXPECT_THROW(withoutTemplate.applyChatTemplate(Json::array()), ChatTemplateError);
    // Without merges each character stays a token of its own: "a" is 0 and "b" is 1.
    EXPECT_EQ(withoutTemplate.encode("ab"), (std::vector<int>{0, 1}));  // no pre-tokenizer, no merges
}

TEST(Tokenizer, APatternThatBacktracksWithoutEndFailsQuickly) {
    // Each match attempt backtracks through the text's rest before settling for one
    // character: unbounded, a prompt of a thousand characters would take a minute.
    const nlohmann::json config = {{"eos_token", "b"}};
    // No X or Y occurs in the text, so each attempt tries the ways to take up to 21 groups of one
    // or two characters, about four million, before "." matches. Over 1000 positions that makes
    // some four billion.
    const nlohmann::json data = {
        {"model", {{"vocab", {{"a", 0}, {"b", 1}}}}},
        {"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"Regex", "(?:.|..){0,21}[XY]|."}}}, {"behavior", "Isolated"}}}};
    Tokenizer tokenizer = Tokenizer::fromTrees(config, data);
    const auto started = std::chrono::steady_clock::now();
    try {
        tokenizer.encode(std::string(1000, 'a'));
        ADD_FAILURE() << "encoded";
    } catch (const UnreadableTextError& e) {
        // The two kinds of error tell the user different things. At 1000 characters the text is
        // not too long, so the blame has to fall on the pattern.
        ADD_FAILURE() << "a short text is blamed: " << e.detail();
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("the tokenizer file's pattern is broken"), std::string::npos) << e.what();
    }
    // Measured on the steady clock, which does not jump when the system time is set.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Tokenizer, ARunTooLongForASoundPatternIsTheTextsFault) {
    // The released pattern's line-break rule backtracks through a run of spaces.
    const nlohmann::json config = {{"eos_token", "b"}};
    const nlohmann::json data = {
        {"model", {{"vocab", {{"a", 0}, {"b", 1}, {" ", 2}}}}},
        {"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"Regex", "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+|[^\\s]+"}}}, {"behavior", "Isolated"}}}};
    Tokenizer tokenizer = Tokenizer::fromTrees(config, data);
    // Shows that the pattern works on ordinary text: "a", two spaces and "b" give four tokens, as
    // there are no merges.
    EXPECT_EQ(tokenizer.encode("a  b").size(), 4u);
    try {
        // The first rule takes all 200000 spaces, finds no line break, and gives them back one at
        // a time. The pattern is the same as above, so here the length of the run is to blame.
        tokenizer.encode(std::string(200'000, ' ') + "a");
        ADD_FAILURE() << "encoded";
    } catch (const UnreadableTextError& e) {
        // The whole sentence is compared, since this is the description meant for the person who
        // wrote the prompt.
        EXPECT_EQ(e.description(), "The prompt could not be read: it is too long or too repetitive for the tokenizer. "
                                   "Shorten it and try again.");
    }
}

TEST(Tokenizer, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
    const nlohmann::json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"abc", 4}};
    for (bool ignore : {false, true}) {
        // The merge is written as a pair, where another test here uses the string "a b". The
        // explicit array() calls are needed because nested braces holding two strings would be
        // read as an object.
        nlohmann::json data = {{"model",
                                {{"vocab", vocab},
                                 {"merges", nlohmann::json::array({nlohmann::json::array({"a", "b"})})},
                                 {"ignore_merges", ignore}}}};
        // With merges, "a" and "b" join to "ab", and no rule adds "c", which gives 3 and 2. With
        // merges ignored, the whole word is found in the vocabulary as 4. The empty config shows
        // that no end token is required.
        EXPECT_EQ(Tokenizer::fromTrees(nlohmann::json::object(), data).encode("abc"),
                  (ignore ? std::vector<int>{4} : std::vector<int>{3, 2}));
    }
}

}  // namespace
