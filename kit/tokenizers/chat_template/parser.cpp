/*
 * Builds a template's node tree by recursive descent. TemplateParser walks the segments with one
 * shared index, turns text into text nodes and gives the contents of each other segment an
 * ExprParser of its own. A block statement calls back into parseBody, which runs up to one of the
 * block's closing keywords and hands back the parser standing just after it, so the caller can
 * read the rest of that tag. ExprParser has one method per precedence level, and expression nodes
 * other than literals pass through sealed, which limits their depth. The tree holds copies of its
 * strings and so outlives both source and parsers.
 */
#include "kit/tokenizers/chat_template/parser.h"

#include <algorithm>
#include <optional>

#include "kit/tokenizers/chat_template/lexer.h"

namespace kit::tokenizers::jinja {

namespace {

// Evaluating an expression, and freeing it, recurse once per level, and so
// does parsing a block: a template nested deeper than any real one is refused
// rather than left to overflow the stack.
constexpr int kMaxExpressionDepth = 64;
// Counted by the guard in parseStatement: 32 statements inside one another parse, a 33rd fails. An
// `elif` adds no level, since the branches of one `if` are read in a loop.
constexpr int kMaxBlockDepth = 32;

/// `e` with its depth set from its parts, once they are all in place.
ExprPtr sealed(std::shared_ptr<Expr> e) {
    // A name has no children, so its depth is 1, and `a + b + c`, grouped as (a + b) + c, has
    // depth 3. A chain of 64 names therefore passes and one of 65 is refused, even though the
    // parser loops over it instead of recursing.
    int below = e->target ? e->target->depth : 0;
    // A slice keeps null entries in args for the bounds that were left out.
    for (const auto& a : e->args)
        if (a) below = std::max(below, a->depth);
    for (const auto& [_, a] : e->kwargs)
        if (a) below = std::max(below, a->depth);
    e->depth = below + 1;
    if (e->depth > kMaxExpressionDepth) fail("expression nested too deeply");
    return e;
}

// The node is not sealed yet: this is for callers that still have to set a target or add
// arguments, and that call sealed once they are done. A child added after sealing would leave the
// depth too small.
std::shared_ptr<Expr> node(Expr::Kind kind, std::vector<ExprPtr> args = {}, std::string name = {}) {
    auto e = std::make_shared<Expr>();
    e->kind = kind;
    e->args = std::move(args);
    e->name = std::move(name);
    return e;
}

// For nodes whose children are all in `args`, so that nothing is left to fill in before sealing.
ExprPtr make(Expr::Kind kind, std::vector<ExprPtr> args = {}, std::string name = {}) {
    return sealed(node(kind, std::move(args), std::move(name)));
}

class ExprParser {
public:
    // The last token must be of kind end. No method steps over it, which is what keeps peek()
    // inside the vector without a bounds check.
    explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    /// An expression; `a if b else c` is allowed unless `conditional` is off
    /// (a for loop's iterable, where `if` starts the loop's filter).
    ExprPtr parseExpression(bool conditional = true) {
        Guard guard(*this);
        ExprPtr value = parseOr();
        if (conditional && acceptName("if")) {
            ExprPtr condition = parseOr();
            // The else part is itself a full expression, so `a if b else c if d else e` groups as
            // a if b else (c if d else e). Without an else, args holds two entries instead of
            // three, and the renderer tells the cases apart by that count.
            ExprPtr otherwise = acceptName("else") ? parseExpression() : nullptr;
            auto e = node(Expr::Kind::conditional, {value, condition});
            if (otherwise) e->args.push_back(otherwise);
            return sealed(e);
        }
        return value;
    }

    /// An expression, or a tuple of them separated by commas (a list value).
    ExprPtr parseTupleOrExpression() {
        ExprPtr first = parseExpression();
        // Without a comma the expression is returned as it is, which is why `(a)` is just a while
        // `(a, b)` is a list.
        if (!peekOp(",")) return first;
        std::vector<ExprPtr> items{first};
        while (acceptOp(",")) {
            // A comma at the very end of the tokens adds no item: `{{ a, }}` is a list of one.
            if (atEnd()) break;
            items.push_back(parseExpression());
        }
        return make(Expr::Kind::list, std::move(items));
    }

    const Token& peek() const { return tokens_[pos_]; }
    bool atEnd() const { return peek().kind == Token::Kind::end; }
    bool peekOp(const char* op) const { return peek().kind == Token::Kind::op && peek().text == op; }
    bool peekName(const char* name) const { return peek().kind == Token::Kind::name && peek().text == name; }
    bool acceptOp(const char* op) {
        if (!peekOp(op)) return false;
        ++pos_;
        return true;
    }
    bool acceptName(const char* name) {
        if (!peekName(name)) return false;
        ++pos_;
        return true;
    }
    void expectOp(const char* op) {
        if (!acceptOp(op)) fail(std::string("expected '") + op + "', found '" + peek().text + "'");
    }
    // Keywords are ordinary name tokens, so the template parser also reads `if`, `endfor` and the
    // like with this.
    std::string expectName() {
        if (peek().kind != Token::Kind::name) fail("expected a name, found '" + peek().text + "'");
        return tokens_[pos_++].text;
    }
    void expectEnd() {
        if (!atEnd()) fail("unexpected '" + peek().text + "'");
    }

private:
    // Limits the parser's own recursion, which sealed cannot do: sealed runs only when the
    // children are parsed, so a long run of `(` would recurse deeply before the first node exists.
    // The destructor gives the level back on every normal return and when an exception passes.
    struct Guard {
        ExprParser& p;
        explicit Guard(ExprParser& parser) : p(parser) {
            if (++p.depth_ > 200) fail("expression nested too deeply");
        }
        ~Guard() { --p.depth_; }
    };

    // The loosest level. Each level parses one operand of the next tighter level, then loops over
    // its own operators, so `a or b and c` is a or (b and c), and equal operators group from the
    // left.
    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (acceptName("or")) left = make(Expr::Kind::logicalOr, {left, parseAnd()});
        return left;
    }
    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (acceptName("and")) left = make(Expr::Kind::logicalAnd, {left, parseNot()});
        return left;
    }
    // Looser than a comparison, so `not a == b` negates the whole comparison. It recurses once per
    // `not`, hence the guard.
    ExprPtr parseNot() {
        if (acceptName("not")) {
            Guard guard(*this);
            return make(Expr::Kind::logicalNot, {parseNot()});
        }
        return parseCompare();
    }
    ExprPtr parseCompare() {
        ExprPtr left = parseConcat();
        for (;;) {
            std::string op;
            if (peek().kind == Token::Kind::op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                                   peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
                op = tokens_[pos_++].text;
            } else if (acceptName("in")) {
                op = "in";
            } else if (peekName("not") && tokens_[pos_ + 1].kind == Token::Kind::name &&
                       tokens_[pos_ + 1].text == "in") {
                // Both words are checked before the position moves. Reading one token ahead stays
                // in range because the current token is a name, so at least the end token follows
                // it.
                pos_ += 2;
                op = "not in";
            } else {
                return left;
            }
            left = make(Expr::Kind::binary, {left, parseConcat()}, op);
        }
    }
    ExprPtr parseConcat() {
        ExprPtr left = parseAdditive();
        while (acceptOp("~")) left = make(Expr::Kind::binary, {left, parseAdditive()}, "~");
        return left;
    }
    ExprPtr parseAdditive() {
        ExprPtr left = parseMultiplicative();
        while (peekOp("+") || peekOp("-")) {
            std::string op = tokens_[pos_++].text;
            left = make(Expr::Kind::binary, {left, parseMultiplicative()}, op);
        }
        return left;
    }
    ExprPtr parseMultiplicative() {
        ExprPtr left = parsePower();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            std::string op = tokens_[pos_++].text;
            left = make(Expr::Kind::binary, {left, parsePower()}, op);
        }
        return left;
    }
    // Groups from the left as well: `2 ** 3 ** 2` is (2 ** 3) ** 2, which is 64. The operands are
    // unary expressions, which lets `2 ** -1` parse.
    ExprPtr parsePower() {
        ExprPtr left = parseUnary();
        while (acceptOp("**")) left = make(Expr::Kind::binary, {left, parseUnary()}, "**");
        return left;
    }
    // Filters and tests attach at this level, tighter than any binary operator: `a + b | length`
    // adds the length of b to a. A unary plus leaves no node behind.
    ExprPtr parseUnary() {
        Guard guard(*this);
        if (acceptOp("-")) return parseFilters(make(Expr::Kind::negate, {parseUnary()}));
        if (acceptOp("+")) return parseUnary();
        return parseFilters(parsePostfix(parsePrimary()));
    }

    void parseArguments(Expr& e) {
        // After '(' : positional and keyword arguments up to ')'.
        while (!acceptOp(")")) {
            if (peek().kind == Token::Kind::name && tokens_[pos_ + 1].kind == Token::Kind::op &&
                tokens_[pos_ + 1].text == "=") {
                // A name followed by a single `=` is a keyword argument; `f(x == 1)` has the
                // operator `==` there and stays positional.
                std::string key = tokens_[pos_].text;
                pos_ += 2;
                e.kwargs.emplace_back(key, parseExpression());
            } else {
                e.args.push_back(parseExpression());
            }
            // After a comma the loop looks for ')' again, so a trailing comma is accepted. Without
            // a comma only ')' may follow.
            if (!acceptOp(",")) {
                expectOp(")");
                break;
            }
        }
    }

    // Each round wraps the value so far as the target of a new node, so `x | trim | length` takes
    // the length of the trimmed x.
    ExprPtr parseFilters(ExprPtr value) {
        for (;;) {
            if (acceptOp("|")) {
                auto e = node(Expr::Kind::filter);
                e->target = value;
                e->name = expectName();
                if (acceptOp("(")) parseArguments(*e);
                value = sealed(e);
            } else if (acceptName("is")) {
                auto e = node(Expr::Kind::test);
                e->target = value;
                // `is not` is kept as a flag on the test node, not as a logicalNot around it.
                e->negated = acceptName("not");
                e->name = expectName();
                if (acceptOp("(")) parseArguments(*e);
                value = sealed(e);
            } else {
                return value;
            }
        }
    }

    // Wraps from the inside out like parseFilters: in `a.b[0](c)` the call's target is the item
    // node, whose target is the attribute node.
    ExprPtr parsePostfix(ExprPtr value) {
        for (;;) {
            if (acceptOp(".")) {
                auto e = node(Expr::Kind::attribute, {}, expectName());
                e->target = value;
                value = sealed(e);
            } else if (acceptOp("[")) {
                // Start, stop and step, with null for a part left out: `x[1:]` gives {1, null,
                // null}. A slice node gets all three entries, because the renderer indexes them
                // without looking at the count.
                std::vector<ExprPtr> parts(3);
                bool isSlice = false;
                if (!peekOp(":")) parts[0] = parseExpression();
                if (acceptOp(":")) {
                    isSlice = true;
                    if (!peekOp(":") && !peekOp("]")) parts[1] = parseExpression();
                    if (acceptOp(":") && !peekOp("]")) parts[2] = parseExpression();
                }
                expectOp("]");
                if (!isSlice && !parts[0]) fail("empty subscript");
                auto e = isSlice ? node(Expr::Kind::slice, parts) : node(Expr::Kind::item, {parts[0]});
                e->target = value;
                value = sealed(e);
            } else if (acceptOp("(")) {
                auto e = node(Expr::Kind::call);
                e->target = value;
                parseArguments(*e);
                value = sealed(e);
            } else {
                return value;
            }
        }
    }

    ExprPtr parsePrimary() {
        // The reference stays valid while pos_ moves on, since tokens_ does not change after
        // construction.
        const Token& t = peek();
        // Literals skip sealed: they have no children to take a depth from.
        auto literal = [&](Json j) -> ExprPtr {
            ++pos_;
            auto e = node(Expr::Kind::literal);
            e->literal = std::move(j);
            return e;
        };
        switch (t.kind) {
            case Token::Kind::string: {
                std::string s = t.text;
                ++pos_;
                while (peek().kind == Token::Kind::string) s += tokens_[pos_++].text;  // adjacent literals join
                auto e = node(Expr::Kind::literal);
                e->literal = s;
                return e;
            }
            case Token::Kind::integer: return literal(t.integer);
            case Token::Kind::floating: return literal(t.floating);
            case Token::Kind::name:
                // These words are literals only where an operand starts. After `is` or a '.', the
                // same word is read by expectName, so `x is none` names a test.
                if (t.text == "true" || t.text == "True") return literal(true);
                if (t.text == "false" || t.text == "False") return literal(false);
                if (t.text == "none" || t.text == "None") return literal(nullptr);
                ++pos_;
                return make(Expr::Kind::name, {}, t.text);
            case Token::Kind::op:
                if (acceptOp("(")) {
                    // Tested first, because parsing an expression at ')' would fail.
                    if (acceptOp(")")) return make(Expr::Kind::list);
                    ExprPtr inner = parseTupleOrExpression();
                    expectOp(")");
                    return inner;
                }
                if (acceptOp("[")) {
                    std::vector<ExprPtr> items;
                    while (!acceptOp("]")) {
                        items.push_back(parseExpression());
                        if (!acceptOp(",")) {
                            expectOp("]");
                            break;
                        }
                    }
                    return make(Expr::Kind::list, std::move(items));
                }
                if (acceptOp("{")) {
                    std::vector<ExprPtr> items;  // key, value, key, value, …
                    while (!acceptOp("}")) {
                        // Keys and values alternate in args, and the renderer reads them back two
                        // at a time.
                        items.push_back(parseExpression());
                        expectOp(":");
                        items.push_back(parseExpression());
                        if (!acceptOp(",")) {
                            expectOp("}");
                            break;
                        }
                    }
                    return make(Expr::Kind::dict, std::move(items));
                }
                break;
            case Token::Kind::end: fail("unexpected end of expression");
        }
        // Reached by an operator that cannot start an operand, such as `*` or a stray ')'.
        fail("unexpected '" + t.text + "'");
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
};

class TemplateParser {
public:
    explicit TemplateParser(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    NodePtr parse() {
        std::string stop;
        NodePtr root = parseBody({}, stop);
        if (!stop.empty()) fail("unexpected {% " + stop + " %}");
        return root;
    }

private:
    /// Parses nodes until a statement whose keyword is in `stops` (returned in `stop`).
    NodePtr parseBody(const std::vector<std::string>& stops, std::string& stop, ExprParser** stopParser = nullptr) {
        auto seq = std::make_shared<Node>();
        seq->kind = Node::Kind::sequence;
        while (index_ < segments_.size()) {
            // Nested calls advance the same index_, so when an inner block returns, the outer loop
            // carries on right after its closing tag.
            const Segment& s = segments_[index_++];
            if (s.kind == Segment::Kind::text) {
                auto n = std::make_shared<Node>();
                n->kind = Node::Kind::text;
                n->text = s.text;
                seq->children.push_back(n);
                continue;
            }
            // Kept in a member because the parser is used after this iteration: parseBody hands
            // out a pointer to it, and `p` must survive nested blocks that add more parsers.
            // Holding unique_ptrs keeps its address fixed when the vector grows.
            parsers_.push_back(std::make_unique<ExprParser>(tokenize(s.text)));
            ExprParser& p = *parsers_.back();
            if (s.kind == Segment::Kind::output) {
                auto n = std::make_shared<Node>();
                n->kind = Node::Kind::output;
                n->expr = p.parseTupleOrExpression();
                p.expectEnd();
                seq->children.push_back(n);
                continue;
            }
            std::string keyword = p.expectName();
            // Checked before parseStatement, so an `else` belongs to the innermost open block. A
            // closing keyword that this block does not wait for goes on to parseStatement and is
            // refused there.
            if (std::find(stops.begin(), stops.end(), keyword) != stops.end()) {
                stop = keyword;
                if (stopParser) *stopParser = &p;
                return seq;
            }
            seq->children.push_back(parseStatement(keyword, p));
        }
        // The message names the last entry, so callers must put the closing keyword last. Since
        // running out of segments fails here, a return with non-empty stops means that `stop` and
        // the stop parser are set, and callers use `next` without a null check.
        if (!stops.empty()) fail("missing {% " + stops.back() + " %}");
        return seq;
    }

    NodePtr parseStatement(const std::string& keyword, ExprParser& p) {
        struct Guard {
            int& depth;
            explicit Guard(int& d) : depth(d) {
                if (++depth > kMaxBlockDepth) fail("blocks nested too deeply");
            }
            ~Guard() { --depth; }
        } guard(depth_);
        auto n = std::make_shared<Node>();
        std::string stop;
        if (keyword == "if") {
            n->kind = Node::Kind::branch;
            ExprPtr condition = p.parseTupleOrExpression();
            p.expectEnd();
            // One node collects all the branches. Each round stores the condition with the body
            // just read, then takes the next condition from the rest of the `elif` tag.
            for (;;) {
                ExprParser* next = nullptr;
                NodePtr body = parseBody({"elif", "else", "endif"}, stop, &next);
                n->branches.emplace_back(condition, body);
                if (stop == "elif") {
                    condition = next->parseTupleOrExpression();
                    next->expectEnd();
                    continue;
                }
                next->expectEnd();
                if (stop == "else") {
                    // Only `endif` ends this body, so an `elif` or a second `else` after it is
                    // refused.
                    n->otherwise = parseBody({"endif"}, stop, &next);
                    next->expectEnd();
                }
                return n;
            }
        }
        if (keyword == "for") {
            n->kind = Node::Kind::loop;
            // The targets are read as bare names because parseExpression would take `x in items`
            // for a membership test.
            do n->names.push_back(p.expectName());
            while (p.acceptOp(","));
            if (!p.acceptName("in")) fail("expected 'in' in a for loop");
            // With the conditional form off, the `if` in `for x in xs if x.ok` is left for the
            // next line.
            n->expr = p.parseExpression(false);
            if (p.acceptName("if")) n->filter = p.parseExpression();
            p.acceptName("recursive");
            p.expectEnd();
            ExprParser* next = nullptr;
            n->body = parseBody({"else", "endfor"}, stop, &next);
            next->expectEnd();
            if (stop == "else") {
                n->otherwise = parseBody({"endfor"}, stop, &next);
                next->expectEnd();
            }
            return n;
        }
        if (keyword == "set") {
            std::string name = p.expectName();
            // `ns.x = 1` keeps ns in names and x in text. The plain form may list several names,
            // and whether the value has as many items is checked only when rendering.
            if (p.acceptOp(".")) {
                n->kind = Node::Kind::assignAttribute;
                n->names = {name};
                n->text = p.expectName();
            } else {
                n->kind = Node::Kind::assign;
                n->names = {name};
                while (p.acceptOp(",")) n->names.push_back(p.expectName());
            }
            if (!p.acceptOp("=")) fail("{% set %} blocks are not supported");
            n->expr = p.parseTupleOrExpression();
            p.expectEnd();
            return n;
        }
        if (keyword == "macro") {
            n->kind = Node::Kind::macro;
            n->text = p.expectName();
            p.expectOp("(");
            while (!p.acceptOp(")")) {
                n->names.push_back(p.expectName());
                // defaults runs parallel to names, with null for a parameter without a default,
                // because the renderer uses one index for both.
                n->defaults.push_back(p.acceptOp("=") ? p.parseExpression() : nullptr);
                if (!p.acceptOp(",")) {
                    p.expectOp(")");
                    break;
                }
            }
            p.expectEnd();
            ExprParser* next = nullptr;
            n->body = parseBody({"endmacro"}, stop, &next);
            next->expectEnd();
            return n;
        }
        // Whether a loop surrounds the statement is not checked here; rendering reports it.
        if (keyword == "break" || keyword == "continue") {
            p.expectEnd();
            n->kind = keyword == "break" ? Node::Kind::loopBreak : Node::Kind::loopContinue;
            return n;
        }
        if (keyword == "generation") {
            p.expectEnd();
            ExprParser* next = nullptr;
            // The tags only group their content: the body takes the statement's place in the tree
            // and `n` is dropped.
            NodePtr body = parseBody({"endgeneration"}, stop, &next);
            next->expectEnd();
            return body;
        }
        fail("unsupported statement {% " + keyword + " %}");
    }

    std::vector<Segment> segments_;
    size_t index_ = 0;
    std::vector<std::unique_ptr<ExprParser>> parsers_;
    int depth_ = 0;
};

}  // namespace

std::shared_ptr<const Node> parse(std::string_view source) { return TemplateParser(segment(source)).parse(); }

}  // namespace kit::tokenizers::jinja
