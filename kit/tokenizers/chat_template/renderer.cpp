/*
 * Walks the node tree once and appends the text it produces, while expressions are evaluated to
 * Values on the way. Names live in a stack of scopes: the bottom one holds the context and what
 * the template sets at top level, a loop pushes one per item, and a macro call swaps out
 * everything above the bottom. `break` and `continue` travel as exceptions to the nearest loop.
 * Output size, loop iterations, value depth, macro depth and total work are checked against the
 * limits, and as the iteration and work counters are never reset, one Renderer serves one
 * rendering.
 */
#include "kit/tokenizers/chat_template/renderer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/base/text.h"
#include "kit/tokenizers/error.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers::jinja {

namespace {

/// About the bytes a list or dict item takes apart from its text.
constexpr size_t kPartUnits = 64;

/// `a op b` for op '+', '-' or '*'; a result past 64 bits fails (Python's
/// integers would grow, ours cannot).
int64_t integerResult(int64_t a, char op, int64_t b) {
    // Negation and floor division by -1 come through here as 0 - x, so the smallest 64-bit
    // integer, whose negative does not fit, is refused instead of wrapping.
    int64_t result = 0;
    bool overflow = op == '+'   ? __builtin_add_overflow(a, b, &result)
                    : op == '-' ? __builtin_sub_overflow(a, b, &result)
                                : __builtin_mul_overflow(a, b, &result);
    if (overflow) fail("integer out of range");
    return result;
}

// Thrown by render and caught by renderLoop. An exception leaves any number of nested branches and
// sequences in one go, without each render call having to report a stop.
struct BreakSignal {};
struct ContinueSignal {};

class Renderer {
public:
    Renderer(const ChatTemplate::Limits& limits, const Json& context) : limits_(limits) {
        // This bottom scope stays for the whole rendering. callMacro relies on it being there when
        // it cuts the stack down to one entry.
        scopes_.emplace_back();
        if (!context.is_object()) fail("the context is not an object");
        for (const auto& [k, v] : context.items()) scopes_.back()[k] = Value::of(v);
    }

    void render(const Node& node, std::string& out) {
        switch (node.kind) {
            case Node::Kind::sequence:
                for (const auto& child : node.children) render(*child, out);
                return;
            case Node::Kind::text: write(out, node.text); return;
            case Node::Kind::output: write(out, toText(eval(*node.expr))); return;
            case Node::Kind::branch:
                // No scope is pushed for a branch, so a `set` inside an `if` is still visible
                // after it.
                for (const auto& [condition, body] : node.branches) {
                    if (truthy(eval(*condition))) {
                        render(*body, out);
                        return;
                    }
                }
                if (node.otherwise) render(*node.otherwise, out);
                return;
            case Node::Kind::loop: renderLoop(node, out); return;
            case Node::Kind::assign: {
                // Evaluated before the name is bound, so `set x = x + 1` reads the old x. The
                // result goes into the innermost scope: set inside a loop body, it is gone when
                // that item ends.
                Value value = eval(*node.expr);
                if (node.names.size() == 1) {
                    scopes_.back()[node.names[0]] = value;
                    return;
                }
                Json items = dataOf(value, "unpacking");
                // The counts must match exactly: `set a, b = [1, 2, 3]` fails.
                if (!items.is_array() || items.size() != node.names.size()) fail("cannot unpack into the set targets");
                for (size_t i = 0; i < node.names.size(); ++i) scopes_.back()[node.names[i]] = Value::of(items[i]);
                return;
            }
            case Node::Kind::assignAttribute: {
                // The looked-up Value is a copy, but it shares the namespace's Json through a
                // pointer, so the write below reaches every holder. This is how a loop body can
                // pass a result out of its own scope.
                Value owner = lookup(node.names[0]);
                if (owner.kind != Value::Kind::nameSpace) fail("cannot assign an attribute of '" + node.names[0] + "'");
                Value value = eval(*node.expr);
                (*owner.ns)[node.text] = dataOf(value, "assignment");
                return;
            }
            case Node::Kind::macro: {
                // The macro exists only once this node is rendered, so a call placed earlier finds
                // the name undefined. The Value points into the tree, which must outlive the
                // Renderer.
                Value m;
                m.kind = Value::Kind::macro;
                m.macro = &node;
                // A macro defined at top level lands in the bottom scope and can therefore call
                // itself. One defined in a loop body cannot see its own name, because a call hides
                // that scope.
                scopes_.back()[node.text] = m;
                return;
            }
            case Node::Kind::loopBreak: throw BreakSignal{};
            case Node::Kind::loopContinue: throw ContinueSignal{};
        }
    }

private:
    void write(std::string& out, const std::string& text) {
        // Checked before appending, so the buffer does not grow past the limit. A macro body
        // writes to its own buffer, which is held to the same limit.
        if (out.size() + text.size() > limits_.maxOutputBytes) fail("rendered text exceeds its size limit");
        out += text;
    }

    // Counts over the whole rendering, nested loops and filter passes included: a filtered loop
    // over 10 items that keeps 4 costs 14.
    void count() {
        if (++iterations_ > limits_.maxIterations) fail("loop iterations exceed their limit");
    }

    // Goes from the innermost scope outwards, so a loop variable hides an outer name. A missing
    // name is a value, not an error, which lets `x is defined` and `x | default(...)` work.
    Value lookup(const std::string& name) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            auto found = it->find(name);
            if (found != it->end()) return found->second;
        }
        return Value::undefinedNamed(name);
    }

    // The items of a value as a list: a list gives its elements, a dict its keys, a string one
    // string per code point. An undefined value gives no items, so a loop over it renders its else
    // part; null and numbers fail.
    Json iterableItems(const Value& v) {
        if (v.isUndefined()) return Json::array();
        Json data = dataOf(v, "iteration");
        if (data.is_array()) return data;
        Json items = Json::array();
        if (data.is_object()) {
            for (const auto& [k, _] : data.items()) items.push_back(k);
        } else if (data.is_string()) {
            const std::u32string characters = unicode::decode(data.get<std::string>());
            spend(characters.size() * kPartUnits);  // before making a part of each
            for (char32_t c : characters)
                items.push_back(unicode::encode(std::u32string(1, c)));
        } else {
            fail(std::string("cannot iterate over ") + data.type_name());
        }
        return items;
    }

    void bindTargets(std::unordered_map<std::string, Value>& scope, const std::vector<std::string>& names,
                     const Json& item) {
        // A single target takes the whole item, even when the item is itself a list.
        if (names.size() == 1) {
            scope[names[0]] = Value::of(item);
            return;
        }
        // Several targets need a list of exactly that many elements, like the [key, value] pairs
        // that items() makes.
        if (!item.is_array() || item.size() != names.size()) fail("cannot unpack a loop item into the loop targets");
        for (size_t i = 0; i < names.size(); ++i) scope[names[i]] = Value::of(item[i]);
    }

    void renderLoop(const Node& node, std::string& out) {
        Json all = iterableItems(eval(*node.expr));
        Json items = Json::array();
        // The filter runs over all items before the first body is rendered, so that loop.length,
        // loop.last and the neighbours describe only the items that are kept. The condition sees
        // the targets but not this loop's `loop`, which is not bound yet.
        if (node.filter) {
            for (const Json& item : all) {
                count();
                scopes_.emplace_back();
                bindTargets(scopes_.back(), node.names, item);
                bool keep = truthy(eval(*node.filter));
                scopes_.pop_back();
                if (keep) items.push_back(item);
            }
        } else {
            items = std::move(all);
        }
        const int64_t length = static_cast<int64_t>(items.size());
        for (int64_t i = 0; i < length; ++i) {
            count();
            scopes_.emplace_back();
            // Use this reference only before the body is rendered: a nested loop or macro call
            // changes scopes_ and can move or replace the scope.
            auto& scope = scopes_.back();
            bindTargets(scope, node.names, items[i]);
            // For the first of three items: index 1, index0 0, revindex 3, revindex0 2, first
            // true, last false. It is bound after the targets, so it wins over a target called
            // `loop`.
            Json loop = {{"index", i + 1},         {"index0", i},
                         {"revindex", length - i}, {"revindex0", length - i - 1},
                         {"first", i == 0},        {"last", i == length - 1},
                         {"length", length}};
            // previtem is absent for the first item and nextitem for the last, so reading them
            // there gives an undefined value.
            if (i > 0) loop["previtem"] = items[i - 1];
            if (i + 1 < length) loop["nextitem"] = items[i + 1];
            scope["loop"] = Value::of(std::move(loop));
            bool stop = false;
            try {
                render(*node.body, out);
            } catch (const BreakSignal&) {
                stop = true;
            } catch (const ContinueSignal&) {
            }
            // Runs after a normal end, a break and a continue alike. Inner loops have popped their
            // own scopes by then, so the top one belongs to this item.
            scopes_.pop_back();
            if (stop) break;
        }
        // Decided by the filtered count: a loop whose filter rejects everything renders its else
        // part, while one left by `break` does not.
        if (length == 0 && node.otherwise) render(*node.otherwise, out);
    }

    // Expressions -----------------------------------------------------------

    /// Every value an expression makes is charged to the rendering's work.
    Value eval(const Expr& e) {
        // Subexpressions are evaluated through eval as well, so intermediate results are charged,
        // not just the final one. Calling evaluate directly would leave a value out of the count.
        Value v = evaluate(e);
        if (v.isData()) charge(v.data, 0);
        return v;
    }

    /// A value's bytes of text, and about the bytes each of its parts takes
    /// apart from its text: copying a list of many small parts costs as much as
    /// copying a long text.
    void charge(const Json& j, int level) {
        // Checked on the way down, so this recursion is bounded too. The outermost value is level
        // 0.
        if (level > limits_.maxValueDepth) fail("a value is nested too deeply");
        // A list of "ab" and "c" costs 64 for itself, 66 and 65 for its items, 195 in all. A dict
        // also pays for the bytes of its keys.
        size_t units = kPartUnits;
        if (j.is_string()) units += j.get_ref<const std::string&>().size();
        if (j.is_object())
            for (const auto& [k, _] : j.items()) units += k.size();
        if (j.is_array() || j.is_object())
            for (const auto& item : j) charge(item, level + 1);
        spend(units);
    }

    void spend(size_t units) {
        // The total only grows during a rendering, so many small values count like one large one.
        work_ += units;
        if (work_ > limits_.maxWork) fail("rendering exceeds its work limit");
    }

    Value evaluate(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: return Value::of(e.literal);
            case Expr::Kind::name: return lookup(e.name);
            case Expr::Kind::attribute: return member(eval(*e.target), Json(e.name), e.name);
            case Expr::Kind::item: {
                // The key is evaluated first because its text becomes the label, such as [0], that
                // appears in errors and names the undefined result.
                Value key = eval(*e.args[0]);
                std::string label = "[";
                label += toText(key);
                label += ']';
                return member(eval(*e.target), dataOf(key, "subscript"), label);
            }
            case Expr::Kind::slice: return slice(e);
            case Expr::Kind::call: return call(e);
            case Expr::Kind::filter: return filter(e);
            case Expr::Kind::test: {
                bool result = test(e);
                return Value::of(e.negated ? !result : result);
            }
            case Expr::Kind::negate: {
                Json v = dataOf(eval(*e.args[0]), "negation");
                // Integers stay integers and are checked for overflow; other numbers are negated
                // as doubles.
                if (v.is_number_integer()) return Value::of(integerResult(0, '-', v.get<int64_t>()));
                if (v.is_number()) return Value::of(-v.get<double>());
                fail("cannot negate a " + std::string(v.type_name()));
            }
            case Expr::Kind::logicalAnd: {
                // `and` and `or` give back one of their operands, not a boolean, and evaluate the
                // right one only when needed: `'' or 'x'` is 'x', and `0 and y` is 0 without
                // looking at y.
                Value left = eval(*e.args[0]);
                return truthy(left) ? eval(*e.args[1]) : left;
            }
            case Expr::Kind::logicalOr: {
                Value left = eval(*e.args[0]);
                return truthy(left) ? left : eval(*e.args[1]);
            }
            case Expr::Kind::logicalNot: return Value::of(!truthy(eval(*e.args[0])));
            case Expr::Kind::conditional:
                // args holds the value, the condition and perhaps the else part, in source order,
                // so the condition is entry 1. Only the chosen side is evaluated.
                if (truthy(eval(*e.args[1]))) return eval(*e.args[0]);
                return e.args.size() > 2 ? eval(*e.args[2]) : Value();
            case Expr::Kind::list: {
                Json list = Json::array();
                for (const auto& item : e.args) list.push_back(dataOf(eval(*item), "a list item"));
                return Value::of(std::move(list));
            }
            case Expr::Kind::dict: {
                Json dict = Json::object();
                for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
                    // Dict keys are stored as strings, so another kind of key is replaced by its
                    // pyRepr text. When a key occurs twice, the later value wins.
                    Json key = dataOf(eval(*e.args[i]), "a dict key");
                    dict[key.is_string() ? key.get<std::string>() : pyRepr(key)] =
                        dataOf(eval(*e.args[i + 1]), "a dict value");
                }
                return Value::of(std::move(dict));
            }
            case Expr::Kind::binary: return binary(e.name, eval(*e.args[0]), eval(*e.args[1]));
        }
        fail("unknown expression");
    }

    // Shared by `a.b` and `a['b']`. Reading from an undefined owner fails, but a missing key or
    // index gives an undefined value: with a.b missing, `a.b is defined` is false while `a.b.c` is
    // an error.
    Value member(const Value& owner, const Json& key, const std::string& label) {
        if (owner.isUndefined()) fail(describeKind(owner) + " has no attribute " + label);
        if (owner.kind != Value::Kind::nameSpace && !owner.isData())
            fail("attribute access on " + describeKind(owner));
        const Json& data = owner.kind == Value::Kind::nameSpace ? *owner.ns : owner.data;
        if (data.is_object() && key.is_string()) {
            auto it = data.find(key.get<std::string>());
            if (it != data.end()) return Value::of(*it);
        } else if ((data.is_array() || data.is_string()) && key.is_number_integer()) {
            int64_t i = key.get<int64_t>();
            if (data.is_array()) {
                int64_t n = static_cast<int64_t>(data.size());
                // Negative indices count from the end: with three elements, -1 becomes 2, and -4
                // becomes -1, which is out of range and gives undefined.
                if (i < 0) i += n;
                if (i >= 0 && i < n) return Value::of(data[static_cast<size_t>(i)]);
            } else {
                // Strings are indexed by code point, so a character of several bytes is one
                // element.
                std::u32string cps = unicode::decode(data.get<std::string>());
                int64_t n = static_cast<int64_t>(cps.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) return Value::of(unicode::encode(std::u32string(1, cps[static_cast<size_t>(i)])));
            }
        }
        return Value::undefinedNamed(label);
    }

    Value slice(const Expr& e) {
        Json data = dataOf(eval(*e.target), "slicing");
        // A bound left out and a bound that evaluates to none mean the same: use the default.
        auto bound = [&](const ExprPtr& x) -> std::optional<int64_t> {
            if (!x) return std::nullopt;
            Json v = dataOf(eval(*x), "a slice bound");
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_integer()) fail("slice bounds must be integers");
            return v.get<int64_t>();
        };
        std::optional<int64_t> start = bound(e.args[0]), stop = bound(e.args[1]), stepValue = bound(e.args[2]);
        int64_t step = stepValue.value_or(1);
        if (step == 0) fail("slice step cannot be zero");

        std::u32string cps;
        bool text = data.is_string();
        if (text)
            cps = unicode::decode(data.get<std::string>());
        else if (!data.is_array())
            fail(std::string("cannot slice a ") + data.type_name());
        int64_t n = text ? static_cast<int64_t>(cps.size()) : static_cast<int64_t>(data.size());
        // A step longer than the sequence picks what a step of n + 1 picks, and
        // the index cannot overflow past it.
        step = std::clamp<int64_t>(step, -(n + 1), n + 1);
        auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
            // Negative bounds count from the end, then the result is limited to the places the
            // index may stop at: 0 to n going forward, -1 to n - 1 going backward, where -1 is the
            // place before the first element. For "abcd", [-2:] runs from 2 to 4 and gives "cd".
            if (!v) return fallback;
            int64_t x = *v < 0 ? *v + n : *v;
            if (step > 0) return std::clamp<int64_t>(x, 0, n);
            return std::clamp<int64_t>(x, -1, n - 1);
        };
        // The defaults depend on the direction: [::-1] on four elements goes from 3 down to -1,
        // exclusive, and so visits 3, 2, 1, 0. An empty sequence starts where it stops and gives
        // an empty result.
        int64_t from = clamp(start, step > 0 ? 0 : n - 1);
        int64_t to = clamp(stop, step > 0 ? n : -1);
        Json list = Json::array();
        std::u32string picked;
        for (int64_t i = from; step > 0 ? i < to : i > to; i += step) {
            if (text)
                picked.push_back(cps[static_cast<size_t>(i)]);
            else
                list.push_back(data[static_cast<size_t>(i)]);
        }
        return text ? Value::of(unicode::encode(picked)) : Value::of(std::move(list));
    }

    struct Arguments {
        std::vector<Value> positional;
        std::map<std::string, Value> named;

        // Finds an argument by position first, then by name, and returns null when it was not
        // given. The pointer refers into this object and is valid only as long as it lives.
        const Value* get(size_t index, const char* name) const {
            if (index < positional.size()) return &positional[index];
            auto it = named.find(name);
            return it == named.end() ? nullptr : &it->second;
        }
        // An argument of none counts as not given; any other non-string is an error.
        std::optional<std::string> text(size_t index, const char* name) const {
            const Value* v = get(index, name);
            if (!v || (v->isData() && v->data.is_null())) return std::nullopt;
            if (!v->isString()) fail(std::string("argument '") + name + "' must be a string");
            return v->str();
        }
        std::optional<int64_t> integer(size_t index, const char* name) const {
            const Value* v = get(index, name);
            if (!v || (v->isData() && v->data.is_null())) return std::nullopt;
            if (!v->isData() || !v->data.is_number_integer())
                fail(std::string("argument '") + name + "' must be an integer");
            return v->data.get<int64_t>();
        }
    };

    // Evaluates each argument once, the positional ones first. A keyword given twice keeps its
    // last value.
    Arguments arguments(const Expr& e) {
        Arguments a;
        for (const auto& x : e.args) a.positional.push_back(eval(*x));
        for (const auto& [k, x] : e.kwargs) a.named[k] = eval(*x);
        return a;
    }

    Value call(const Expr& e) {
        // Three kinds of callee, tried in order: a method of a string or dict, a built-in
        // function, a macro. Arguments are evaluated only after the kind is known.
        const Expr& callee = *e.target;
        if (callee.kind == Expr::Kind::attribute) {
            Value owner = eval(*callee.target);
            if (owner.isData() && (owner.data.is_string() || owner.data.is_object()))
                return method(owner.data, callee.name, arguments(e));
        }
        // The built-ins apply only while their name is undefined, so a macro or context value
        // called `range` takes precedence.
        if (callee.kind == Expr::Kind::name && lookup(callee.name).isUndefined()) {
            Arguments a = arguments(e);
            if (callee.name == "raise_exception") {
                std::optional<std::string> message =
                    a.positional.empty() ? std::nullopt : std::optional(toText(a.positional[0]));
                // Lets a template refuse its input with a message of its own, which reaches the
                // caller of render as a ChatTemplateError.
                throw ChatTemplateError(message.value_or("raise_exception called"));
            }
            if (callee.name == "namespace") {
                Value ns;
                ns.kind = Value::Kind::nameSpace;
                // Held by shared pointer so that copies of the Value, made by lookup or by passing
                // it to a macro, all see later assignments.
                ns.ns = std::make_shared<Json>(Json::object());
                for (const auto& [k, v] : a.named) (*ns.ns)[k] = dataOf(v, "a namespace attribute");
                return ns;
            }
            if (callee.name == "range") return range(a);
            fail("'" + callee.name + "' is undefined");
        }
        Value target = eval(callee);
        if (target.kind != Value::Kind::macro) fail(describeKind(target) + " is not callable");
        return callMacro(*target.macro, arguments(e));
    }

    Value range(const Arguments& a) {
        std::vector<int64_t> v;
        for (const Value& x : a.positional) {
            if (!x.isData() || !x.data.is_number_integer()) fail("range() takes integers");
            v.push_back(x.data.get<int64_t>());
        }
        if (v.empty() || v.size() > 3) fail("range() takes one to three arguments");
        // One argument is the stop, two are start and stop, three add the step.
        int64_t start = v.size() > 1 ? v[0] : 0, stop = v.size() > 1 ? v[1] : v[0], step = v.size() > 2 ? v[2] : 1;
        if (step == 0) fail("range() step cannot be zero");
        // In 128 bits: neither the span nor a step past the last item can overflow.
        const __int128 span = static_cast<__int128>(stop) - start;
        // Rounds the division up. range(0, 10, 3) gives (10 + 3 - 1) / 3 = 4 items, 0 to 9;
        // range(5, 0, -2) gives (-5 - 2 + 1) / -2 = 3 items, 5, 3 and 1. A span against the step's
        // direction gives zero.
        const __int128 count = std::max<__int128>(0, (span + step + (step > 0 ? -1 : 1)) / step);
        // Checked before the list is built, so a huge range costs no memory.
        if (count > static_cast<__int128>(limits_.maxIterations)) fail("range() exceeds the loop limit");
        Json list = Json::array();
        for (__int128 k = 0; k < count; ++k) list.push_back(static_cast<int64_t>(start + k * step));
        return Value::of(std::move(list));
    }

    Value callMacro(const Node& macro, const Arguments& a) {
        // Argument values are ready at this point, so the depth counts macro bodies being
        // rendered: exactly maxCallDepth of them may be open at once.
        if (depth_ >= limits_.maxCallDepth) fail("macro calls nested too deeply");
        std::unordered_map<std::string, Value> locals;
        // An argument comes by position or by name, then from the default, and otherwise the
        // parameter is bound as undefined. Binding it anyway keeps a top-level variable of the
        // same name from showing through. Defaults are evaluated here, while the caller's scopes
        // are still in place.
        for (size_t i = 0; i < macro.names.size(); ++i) {
            const Value* given = a.get(i, macro.names[i].c_str());
            if (given)
                locals[macro.names[i]] = *given;
            else if (macro.defaults[i])
                locals[macro.names[i]] = eval(*macro.defaults[i]);
            else
                locals[macro.names[i]] = Value::undefinedNamed(macro.names[i]);
        }
        // A macro sees the template's top-level names and its own parameters.
        std::vector<std::unordered_map<std::string, Value>> saved(scopes_.begin() + 1, scopes_.end());
        scopes_.resize(1);
        scopes_.push_back(std::move(locals));
        ++depth_;
        std::string out;
        // The scopes and the depth are restored on the way out by exception too. A renderLoop
        // further out may catch it and go on, and it would then pop a scope that is not its own.
        try {
            render(*macro.body, out);
        } catch (...) {
            --depth_;
            scopes_.resize(1);
            scopes_.insert(scopes_.end(), saved.begin(), saved.end());
            throw;
        }
        --depth_;
        scopes_.resize(1);
        scopes_.insert(scopes_.end(), saved.begin(), saved.end());
        // The rendered body is the call's value, an ordinary string that can be filtered or
        // joined.
        return Value::of(out);
    }

    // Methods work on a Json and return new values; none of them changes the owner.
    Value method(const Json& owner, const std::string& name, const Arguments& a) {
        if (owner.is_object()) {
            if (name == "items") {
                Json items = Json::array();
                for (const auto& [k, v] : owner.items()) items.push_back(Json::array({k, v}));
                return Value::of(std::move(items));
            }
            if (name == "keys" || name == "values") {
                Json items = Json::array();
                for (const auto& [k, v] : owner.items()) items.push_back(name == "keys" ? Json(k) : v);
                return Value::of(std::move(items));
            }
            if (name == "get") {
                // A missing key gives the second argument, or none without one. A key that is
                // neither a string nor none is an error.
                std::optional<std::string> key = a.text(0, "key");
                if (key) {
                    auto it = owner.find(*key);
                    if (it != owner.end()) return Value::of(*it);
                }
                const Value* fallback = a.get(1, "default");
                return fallback ? *fallback : Value::of(nullptr);
            }
            fail("unknown dict method '" + name + "'");
        }
        // call passes only strings and dicts, but the `items` filter passes whatever it was given,
        // so a list or a number can arrive here.
        if (!owner.is_string()) fail("no method '" + name + "' on a " + owner.type_name());
        const std::string& s = owner.get_ref<const std::string&>();
        if (name == "startswith" || name == "endswith") {
            const Value* arg = a.get(0, "prefix");
            if (!arg || !arg->isData()) fail(name + "() needs an argument");
            // A list of strings may stand in for one string, and a match with one of them is
            // enough: `s.startswith(('a', 'b'))`.
            std::vector<std::string> options;
            if (arg->data.is_string())
                options.push_back(arg->str());
            else if (arg->data.is_array())
                for (const auto& o : arg->data) options.push_back(o.is_string() ? o.get<std::string>() : "");
            bool result = std::any_of(options.begin(), options.end(), [&](const std::string& o) {
                return name == "startswith" ? s.starts_with(o) : s.ends_with(o);
            });
            return Value::of(result);
        }
        if (name == "strip") return Value::of(strip(s, a.text(0, "chars"), true, true));
        if (name == "lstrip") return Value::of(strip(s, a.text(0, "chars"), true, false));
        if (name == "rstrip") return Value::of(strip(s, a.text(0, "chars"), false, true));
        if (name == "split") return Value::of(splitText(s, a.text(0, "sep"), a.integer(1, "maxsplit").value_or(-1)));
        if (name == "lower") return Value::of(mapCase(s, false));
        if (name == "upper") return Value::of(mapCase(s, true));
        if (name == "replace") {
            std::optional<std::string> from = a.text(0, "old"), to = a.text(1, "new");
            // Both arguments are required, and none counts as missing.
            if (!from || !to) fail("replace() needs two strings");
            return Value::of(replaced(s, *from, *to));
        }
        fail("unknown string method '" + name + "'");
    }

    Value filter(const Expr& e) {
        // Evaluating an undefined name does not fail, so each filter decides for itself what
        // undefined means: `default` replaces it, `length` gives 0, and `list`, `first` and `join`
        // see no items.
        Value input = eval(*e.target);
        Arguments a = arguments(e);
        const std::string& f = e.name;
        if (f == "default" || f == "d") {
            const Value* fallback = a.get(0, "default_value");
            // With the second argument true, falsy values are replaced as well: `'' |
            // default('a')` stays '', while `'' | default('a', true)` is 'a'.
            bool boolean = a.get(1, "boolean") && truthy(*a.get(1, "boolean"));
            bool useFallback = input.isUndefined() || (boolean && !truthy(input));
            return useFallback ? (fallback ? *fallback : Value::of("")) : input;
        }
        if (f == "tojson") {
            std::string out;
            // The size limit goes to the dump itself, as JSON text can be longer than the value it
            // is made from.
            dumpJson(dataOf(input, "tojson"), a.integer(0, "indent"), 0, out, limits_.maxOutputBytes);
            return Value::of(out);
        }
        if (f == "string") return Value::of(toText(input));
        // These names are accepted but change nothing: no HTML escaping takes place.
        if (f == "safe" || f == "e" || f == "escape") return input;
        if (f == "length" || f == "count") {
            if (input.isUndefined()) return Value::of(0);
            Json d = dataOf(input, f.c_str());
            // Counts code points, not bytes, in line with indexing and slicing.
            if (d.is_string()) return Value::of(static_cast<int64_t>(unicode::decode(d.get<std::string>()).size()));
            if (d.is_array() || d.is_object()) return Value::of(static_cast<int64_t>(d.size()));
            fail("length of a " + std::string(d.type_name()));
        }
        if (f == "items") return method(input.isUndefined() ? Json::object() : dataOf(input, "items"), "items", a);
        if (f == "list") return Value::of(iterableItems(input));
        if (f == "trim") return Value::of(strip(toText(input), a.text(0, "chars"), true, true));
        if (f == "lower" || f == "upper") return Value::of(mapCase(toText(input), f == "upper"));
        if (f == "first" || f == "last") {
            Json items = iterableItems(input);
            // An empty input is no error for `first` and `last`.
            if (items.empty()) return Value();
            return Value::of(f == "first" ? items.front() : items.back());
        }
        if (f == "reverse") {
            // Handled apart from the list case, since iterableItems would turn the string into a
            // list of characters.
            if (input.isString()) {
                std::u32string cps = unicode::decode(input.str());
                std::reverse(cps.begin(), cps.end());
                return Value::of(unicode::encode(cps));
            }
            Json items = iterableItems(input);
            std::reverse(items.begin(), items.end());
            return Value::of(std::move(items));
        }
        if (f == "join") {
            std::string separator = a.text(0, "d").value_or("");
            std::string out;
            bool first = true;
            for (const Json& item : iterableItems(input)) {
                // Items go through toText, so numbers can be joined as well; the separator comes
                // before every item but the first.
                out += (first ? "" : separator) + toText(Value::of(item));
                first = false;
            }
            return Value::of(out);
        }
        if (f == "replace") {
            std::optional<std::string> from = a.text(0, "old"), to = a.text(1, "new");
            if (!from || !to) fail("replace needs two strings");
            return Value::of(replaced(toText(input), *from, *to));
        }
        if (f == "int") {
            Json d = dataOf(input, "int");
            if (d.is_number_integer()) return Value::of(d.get<int64_t>());
            if (d.is_number()) {
                const double v = d.get<double>();
                // A double of 2^63 or more cannot be cast to int64_t, which would be undefined
                // behaviour. The negated comparison catches NaN too. The cast cuts toward zero:
                // 3.9 gives 3 and -3.9 gives -3.
                if (!(std::abs(v) < 0x1p63)) fail("integer out of range");
                return Value::of(static_cast<int64_t>(v));
            }
            if (d.is_string()) {
                // Text that does not start with a number, or whose number is too large, makes
                // stoll throw and ends at the 0 below.
                try {
                    return Value::of(static_cast<int64_t>(std::stoll(d.get<std::string>())));
                } catch (const std::exception&) {
                }
            }
            return Value::of(0);
        }
        fail("unknown filter '" + f + "'");
    }

    /// kit::replaceAll, refused when its result would pass the output's size limit.
    std::string replaced(const std::string& s, const std::string& from, const std::string& to) const {
        size_t matches = 0;
        // An empty `from` is found at every position without moving on, so the search would not
        // end. Stepping by from.size() counts matches that do not overlap.
        if (!from.empty())
            for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) ++matches;
        // Only a replacement longer than the match can grow the string. The room left is divided
        // by the matches because multiplying could overflow: with a limit of 100, 40 bytes of text
        // and 10 more per match, 6 matches pass (60 / 6 = 10) and 7 fail (60 / 7 = 8). The min
        // keeps the subtraction from going below zero.
        if (to.size() > from.size() && matches > 0 &&
            (to.size() - from.size()) > (limits_.maxOutputBytes - std::min(s.size(), limits_.maxOutputBytes)) / matches)
            fail("string exceeds the size limit");
        return kit::replaceAll(s, from, to);
    }

    bool test(const Expr& e) {
        Value v = eval(*e.target);
        const std::string& t = e.name;
        // These two come before the early returns below, since they are the tests that must answer
        // for an undefined value.
        if (t == "defined") return !v.isUndefined();
        if (t == "undefined") return v.isUndefined();
        if (v.isUndefined()) return false;
        if (!v.isData()) return t == "mapping" && v.kind == Value::Kind::nameSpace;
        const Json& d = v.data;
        if (t == "none") return d.is_null();
        if (t == "string") return d.is_string();
        if (t == "number") return d.is_number();
        if (t == "integer") return d.is_number_integer();
        if (t == "float") return d.is_number_float();
        if (t == "boolean") return d.is_boolean();
        if (t == "true") return d.is_boolean() && d.get<bool>();
        if (t == "false") return d.is_boolean() && !d.get<bool>();
        if (t == "mapping") return d.is_object();
        // Strings and dicts count as sequences here too, so a template that must tell a list from
        // a string has to test for `string` as well.
        if (t == "sequence" || t == "iterable") return d.is_array() || d.is_string() || d.is_object();
        if (t == "even" || t == "odd") {
            if (!d.is_number_integer()) fail("'" + t + "' needs an integer");
            // Only a remainder of zero is tested, so negative numbers work: -3 % 2 is -1 in C++,
            // which is not zero and makes -3 odd.
            return (d.get<int64_t>() % 2 == 0) == (t == "even");
        }
        if (t == "eq" || t == "equalto" || t == "sameas" || t == "ne") {
            if (e.args.empty()) fail("'" + t + "' needs an argument");
            // Goes through binary so that the test and the `==` operator agree.
            bool equal = truthy(binary("==", v, eval(*e.args[0])));
            return t == "ne" ? !equal : equal;
        }
        fail("unknown test '" + t + "'");
    }

    Value binary(const std::string& op, const Value& left, const Value& right) {
        if (op == "~") {
            // `~` turns both sides into text first, so it can join a string and a number, which
            // `+` refuses.
            std::string l = toText(left), r = toText(right);
            if (l.size() + r.size() > limits_.maxOutputBytes) fail("string exceeds the size limit");
            return Value::of(l + r);
        }
        if (op == "==" || op == "!=") {
            // Undefined equals only undefined, so comparing a missing value with a string is
            // false, not an error.
            bool equal = left.isUndefined() || right.isUndefined()
                             ? left.isUndefined() && right.isUndefined()
                             : (left.isData() && right.isData() && left.data == right.data);
            return Value::of(op == "==" ? equal : !equal);
        }
        if (op == "in" || op == "not in") {
            Json haystack = dataOf(right, "'in'");
            Json needle = dataOf(left, "'in'");
            bool found = false;
            // A substring in a string, an equal element in a list, a key in a dict.
            if (haystack.is_string()) {
                if (!needle.is_string()) fail("'in <string>' needs a string on the left");
                found = haystack.get<std::string>().find(needle.get<std::string>()) != std::string::npos;
            } else if (haystack.is_array()) {
                found = std::find(haystack.begin(), haystack.end(), needle) != haystack.end();
            } else if (haystack.is_object()) {
                found = needle.is_string() && haystack.contains(needle.get<std::string>());
            } else {
                fail(std::string("'in' on a ") + haystack.type_name());
            }
            return Value::of(op == "in" ? found : !found);
        }
        Json l = dataOf(left, ("'" + op + "'").c_str());
        Json r = dataOf(right, ("'" + op + "'").c_str());
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            bool numbers = l.is_number() && r.is_number();
            // Ordering needs two numbers or two strings; a mixed pair fails. Strings compare byte
            // by byte, which for UTF-8 is the order of the code points.
            if (!numbers && !(l.is_string() && r.is_string()))
                fail("cannot compare " + std::string(l.type_name()) + " and " + r.type_name());
            int order = numbers ? (l.get<double>() < r.get<double>()   ? -1
                                   : l.get<double>() > r.get<double>() ? 1
                                                                       : 0)
                                : l.get<std::string>().compare(r.get<std::string>());
            bool result = op == "<" ? order < 0 : op == ">" ? order > 0 : op == "<=" ? order <= 0 : order >= 0;
            return Value::of(result);
        }
        // Two strings or two lists are joined. Other operands fall through to the arithmetic
        // below, where a string with a number is refused.
        if (op == "+") {
            if (l.is_string() && r.is_string()) {
                if (l.get_ref<const std::string&>().size() + r.get_ref<const std::string&>().size() >
                    limits_.maxOutputBytes)
                    fail("string exceeds the size limit");
                return Value::of(l.get<std::string>() + r.get<std::string>());
            }
            if (l.is_array() && r.is_array()) {
                Json joined = l;
                joined.insert(joined.end(), r.begin(), r.end());
                return Value::of(std::move(joined));
            }
        }
        if (!l.is_number() || !r.is_number() || l.is_boolean() || r.is_boolean())
            fail("unsupported operands for '" + op + "': " + l.type_name() + " and " + r.type_name());
        bool integers = l.is_number_integer() && r.is_number_integer();
        // `/` and `**` give a double even for integers: `4 / 2` is 2.0.
        if (integers && op != "/" && op != "**") {
            int64_t a = l.get<int64_t>(), b = r.get<int64_t>();
            if (op == "+") return Value::of(integerResult(a, '+', b));
            if (op == "-") return Value::of(integerResult(a, '-', b));
            if (op == "*") return Value::of(integerResult(a, '*', b));
            if (b == 0) fail("division by zero");
            // Dividing the smallest 64-bit integer by -1 overflows in C++, so -1 is handled apart:
            // the quotient is a checked negation and the remainder is 0.
            if (b == -1) return Value::of(op == "//" ? integerResult(0, '-', a) : int64_t{0});
            int64_t q = a / b, m = a % b;
            // C++ rounds the quotient toward zero, while `//` rounds down and `%` takes the sign
            // of the divisor. For -7 and 2, C++ gives -3 and -1, corrected here to -4 and 1.
            if (m != 0 && ((m < 0) != (b < 0))) {
                --q;
                m += b;
            }
            return Value::of(op == "//" ? q : m);
        }
        double a = l.get<double>(), b = r.get<double>();
        if (op == "+") return Value::of(a + b);
        if (op == "-") return Value::of(a - b);
        if (op == "*") return Value::of(a * b);
        if (op == "**") return Value::of(std::pow(a, b));
        // Only `/`, `//` and `%` are left at this point, and all three divide.
        if (b == 0) fail("division by zero");
        if (op == "/") return Value::of(a / b);
        if (op == "//") return Value::of(std::floor(a / b));
        // The remainder that fits the floored quotient: -7.5 % 2 is -7.5 - (-4 * 2) = 0.5.
        return Value::of(a - std::floor(a / b) * b);
    }

    // A reference, so the limits must outlive the Renderer.
    const ChatTemplate::Limits& limits_;
    // Innermost scope last.
    std::vector<std::unordered_map<std::string, Value>> scopes_;
    size_t iterations_ = 0;
    size_t work_ = 0;
    // Macro bodies being rendered right now. Unlike the two counters above, it goes down again
    // when a call ends.
    int depth_ = 0;
};

}  // namespace

std::string render(const Node& root, const ChatTemplate::Limits& limits, const Json& context) {
    Renderer renderer(limits, context);
    std::string out;
    try {
        renderer.render(root, out);
    } catch (const BreakSignal&) {
        fail("{% break %} outside a loop");
    } catch (const ContinueSignal&) {
        fail("{% continue %} outside a loop");
    }
    return out;
}

}  // namespace kit::tokenizers::jinja
