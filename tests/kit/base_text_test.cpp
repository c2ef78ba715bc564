/*
 * Exercises the text helpers and the strict JSON layer with small literal inputs. The JSON tests
 * read members through a StrictReader that hands each problem to a handler; here the handler
 * throws the problem as text, which problemOf catches and code rebuilds for comparison. The
 * nesting scan works on raw text, before any document is parsed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "kit/base/strict_json.h"
#include "kit/base/text.h"

using kit::json::Problem;
using kit::json::StrictReader;
using kit::json::Type;

TEST(KitText, ReplaceAll) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"a.b.c", ".", "--", "a--b--c"}, {"aaa", "a", "aa", "aaaaaa"},  // replacements are not scanned again
        {"abc", "", "x", "abc"},                                        // an empty pattern changes nothing
        {"abc", "d", "x", "abc"},        {"toQ.toQ", "toQ", "to_q", "to_q.to_q"},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::replaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(KitText, AFlagIsOnOnlyWhenItsTextSaysSo) {
    // Case and surrounding blanks are ignored, and any finite number other than zero counts as on.
    // Text that is only partly a number, such as "1x", is off, as are nan and inf.
    for (const char* on : {"true", "TRUE", " yes ", "1", "2", "-1", "0.5"}) EXPECT_TRUE(kit::flagIsOn(on)) << on;
    for (const char* off : {"false", "no", "off", "0", "0.0", "", " ", "maybe", "nan", "inf", "1x", "@Invalid()"})
        EXPECT_FALSE(kit::flagIsOn(off)) << off;
}

TEST(KitText, ShortestFloatText) {
    // Whole values keep a ".0" and negative zero keeps its sign, so the text still reads as a
    // floating-point number.
    EXPECT_EQ(kit::formatShortest(0.0f), "0.0");
    EXPECT_EQ(kit::formatShortest(-0.0f), "-0.0");
    EXPECT_EQ(kit::formatShortest(0.75f), "0.75");
    EXPECT_EQ(kit::formatShortest(16.0f), "16.0");
    EXPECT_EQ(kit::formatShortest(1e20f), "1e+20");
    EXPECT_EQ(kit::formatShortest(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(kit::formatShortest(0.1), "0.1");
    // Widening 0.8f directly gives about 0.800000012. The result must instead be the double
    // nearest to the float's shortest text, "0.8".
    EXPECT_EQ(kit::shortestDouble(0.8f), 0.8);
}

namespace {

/// A reader whose errors carry the problem's kind and expected type as text.
StrictReader reader() {
    // The handler must not return, since the reader has no value to hand back after a problem. The
    // format is kind/type/key and must stay the same as in code() below.
    return StrictReader([](const Problem& p) {
        throw std::runtime_error(std::to_string(int(p.kind)) + "/" + std::to_string(int(p.expected)) + "/" +
                                 std::string(p.key));
    });
}

// Returns "none" when the read succeeds, which no code() string can equal. Only runtime_error is
// caught, so a logic_error from the reader escapes and fails the test.
std::string problemOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "none";
}

std::string code(Problem::Kind kind, Type type, const char* key) {
    return std::to_string(int(kind)) + "/" + std::to_string(int(type)) + "/" + key;
}

}  // namespace

TEST(StrictJson, RequiredAndOptionalMembers) {
    const auto object = nlohmann::json::parse(R"({"whole": 5.0, "half": 5.5, "huge": 18446744073709551615,
        "text": "a", "nothing": null, "big": 1e39, "list": [1, 2]})");
    auto r = reader();
    // 5.0 is accepted as an integer because it has no fractional part; 5.5 is refused below.
    EXPECT_EQ(r.requiredInt(object, "whole"), 5);
    EXPECT_EQ(r.requiredString(object, "text"), "a");
    EXPECT_EQ(r.requiredArray(object, "list").size(), 2u);
    // For optional members an explicit null and an absent key both give an empty result, whereas
    // the required reads below report them as different kinds.
    EXPECT_FALSE(r.optionalInt(object, "nothing"));
    EXPECT_FALSE(r.optionalString(object, "absent"));
    EXPECT_EQ(r.optionalDouble(object, "half"), 5.5);

    using Kind = Problem::Kind;
    EXPECT_EQ(problemOf([&] { r.requiredInt(object, "absent"); }), code(Kind::missing, Type::integer, "absent"));
    EXPECT_EQ(problemOf([&] { r.requiredString(object, "nothing"); }), code(Kind::null, Type::integer, "nothing"));
    EXPECT_EQ(problemOf([&] { r.requiredInt(object, "half"); }), code(Kind::wrongType, Type::integer, "half"));
    // 18446744073709551615 is 2^64 - 1, too large for the integer, so it is reported as a wrong
    // type rather than wrapped.
    EXPECT_EQ(problemOf([&] { r.requiredInt(object, "huge"); }), code(Kind::wrongType, Type::integer, "huge"));
    EXPECT_EQ(problemOf([&] { r.optionalBool(object, "text"); }), code(Kind::wrongType, Type::boolean, "text"));
    EXPECT_EQ(problemOf([&] { r.requiredArray(object, "text"); }), code(Kind::wrongType, Type::array, "text"));
    // 1e39 is above the largest float, about 3.4e38, yet well within a double, so only the float
    // read fails.
    EXPECT_EQ(problemOf([&] { r.requiredFloat(object, "big"); }), code(Kind::outOfRange, Type::number, "big"));
    EXPECT_EQ(r.requiredDouble(object, "big"), 1e39);
}

TEST(StrictJson, NestingIsFoundInOnePassOverTheText) {
    struct Case {
        std::string text;
        int maxDepth;
        bool tooDeep;
        uint64_t members;
    };
    // Objects and arrays both add a level: in the third row the outer object, the list and the
    // object inside it make 3, while only "a" and "c" count as top-level members. The last row
    // opens a million brackets, which would exhaust the stack of a scanner that recursed per
    // level.
    const Case cases[] = {
        {"[[1]]", 2, false, 0},
        {"[[[1]]]", 2, true, 0},
        {R"({"a": {"b": 1}, "c": [2, {"d": 3}]})", 3, false, 2},
        {R"({"a": {"b": {"c": 1}}})", 2, true, 1},
        // Brackets, colons and escaped quotes inside texts are text.
        {R"({"[[[": "]]]{{{:", "q\"[[[": 1})", 1, false, 2},
        {R"(["\\", [[1]]])", 2, true, 0},
        {std::string(1'000'000, '[') + std::string(1'000'000, ']'), kit::json::kMaxNesting, true, 0},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters because one case is two million long.
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto found = kit::json::scanNesting(c.text, c.maxDepth);
        EXPECT_EQ(found.deeperThanAllowed, c.tooDeep);
        // The member count is compared only for text within the limit; for deeper text the table's
        // number goes unchecked.
        if (!c.tooDeep) EXPECT_EQ(found.topLevelMembers, c.members);
    }
}

TEST(StrictJson, AHandlerThatReturnsIsALogicError) {
    // A handler that returns breaks the reader's contract, which must surface as a logic_error
    // instead of an invented value.
    StrictReader lenient([](const Problem&) {});
    EXPECT_THROW(lenient.requiredInt(nlohmann::json::object(), "x"), std::logic_error);
}
