#pragma once
// Rendering the Jinja chat templates that tokenizer configurations carry.
//
// The subset chat templates use: {{ }} output, {% if/elif/else %}, {% for %}
// (with loop variables, tuple targets, an `if` filter and `else`), {% set %}
// including namespace attributes, {% macro %}, {% break %}/{% continue %},
// {% generation %}, comments and whitespace control; expressions with
// literals, attribute and item access, slices, calls, filters (trim, tojson,
// length, items, join, default, …), tests (defined, string, none, …), string
// and dict methods (startswith, split, strip, items, get, …), arithmetic,
// comparisons, `in`, `~` and conditional expressions; `namespace`, `range`
// and `raise_exception`. Blocks are trimmed as the Hugging Face chat renderer
// does (trim_blocks and lstrip_blocks on).
//
// A template is data from a downloaded file: rendering does no I/O; the nesting
// of blocks and expressions, loop iterations, macro recursion, the size of the
// values made and of the output are bounded.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kit::tokenizers {

class ChatTemplate {
public:
    struct Limits {
        size_t maxIterations = 200'000;    ///< loop iterations over one rendering
        size_t maxOutputBytes = 8u << 20;  ///< size of the rendered text
        int maxCallDepth = 16;             ///< nested macro calls
        /// The size of all the values made over one rendering (bytes of text, and
        /// about the bytes of each list and dict item): what a template can copy
        /// or build is bounded, however its values grow.
        size_t maxWork = 64u << 20;
        int maxValueDepth = 100;  ///< lists and dicts nested in a value
    };

    /// Parses `source`; a syntax error or an unsupported construct is a ChatTemplateError.
    explicit ChatTemplate(std::string_view source);
    ChatTemplate(std::string_view source, Limits limits);

    /// Renders with the variables of `context` (an object). Failures, including
    /// `raise_exception` and exceeded limits, are ChatTemplateErrors.
    std::string render(const nlohmann::ordered_json& context) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
    Limits limits_;
};

}  // namespace kit::tokenizers
