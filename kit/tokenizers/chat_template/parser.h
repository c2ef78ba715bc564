#pragma once
// Template source to the node tree.

#include <memory>
#include <string_view>

#include "kit/tokenizers/chat_template/syntax_tree.h"

namespace kit::tokenizers::jinja {

/// Parses `source`; a syntax error or an unsupported construct is a ChatTemplateError.
std::shared_ptr<const Node> parse(std::string_view source);

}  // namespace kit::tokenizers::jinja
