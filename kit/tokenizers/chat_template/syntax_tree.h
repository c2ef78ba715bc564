#pragma once
// The parsed template: expressions and the node tree of ChatTemplate.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/tokenizers/chat_template/values.h"

namespace kit::tokenizers::jinja {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
    enum class Kind {
        literal,
        name,
        attribute,
        item,
        slice,
        call,
        filter,
        test,
        negate,
        binary,
        logicalAnd,
        logicalOr,
        logicalNot,
        conditional,
        list,
        dict
    };
    Kind kind;
    Json literal;
    std::string name;                                     // name, attribute, filter, test, operator
    std::vector<ExprPtr> args;                            // operands; for a call, filter or test: positional arguments
    std::vector<std::pair<std::string, ExprPtr>> kwargs;  // keyword arguments
    ExprPtr target;                                       // the called, filtered, tested or accessed value
    bool negated = false;                                 // `is not`
    int depth = 1;                                        // levels of this tree (a literal or name: 1)
};

}  // namespace kit::tokenizers::jinja

namespace kit::tokenizers {

struct ChatTemplate::Node {
    using ExprPtr = jinja::ExprPtr;

    enum class Kind { sequence, text, output, branch, loop, assign, assignAttribute, macro, loopBreak, loopContinue };
    Kind kind = Kind::sequence;
    std::string text;  // text; assign/macro name; attribute
    ExprPtr expr;      // output; loop iterable; assigned value; attribute owner
    std::vector<std::pair<ExprPtr, std::shared_ptr<Node>>> branches;  // if/elif conditions and bodies
    std::shared_ptr<Node> body;                                       // loop or macro body
    std::shared_ptr<Node> otherwise;                                  // else
    std::vector<std::string> names;                                   // loop targets, macro parameters
    std::vector<ExprPtr> defaults;                                    // macro parameter defaults (null when none)
    ExprPtr filter;                                                   // loop `if`
    std::vector<std::shared_ptr<Node>> children;                      // sequence
};

}  // namespace kit::tokenizers

namespace kit::tokenizers::jinja {

using Node = ChatTemplate::Node;
using NodePtr = std::shared_ptr<Node>;

}  // namespace kit::tokenizers::jinja
