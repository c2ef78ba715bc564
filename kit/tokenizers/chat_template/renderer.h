#pragma once
// Renders a parsed template: scopes, loops, macros, filters, tests and methods.

#include <string>

#include "kit/tokenizers/chat_template/syntax_tree.h"

namespace kit::tokenizers::jinja {

/// Renders `root` with the variables of `context` (an object) within `limits`.
/// Failures, including `raise_exception`, a stray {% break %} and exceeded
/// limits, are ChatTemplateErrors.
std::string render(const Node& root, const ChatTemplate::Limits& limits, const Json& context);

}  // namespace kit::tokenizers::jinja
