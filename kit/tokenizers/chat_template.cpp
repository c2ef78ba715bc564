/*
 * Parses a template once, at construction, and renders the resulting tree for each context under
 * the stored limits. Copies share the tree, which is const.
 */
#include "kit/tokenizers/chat_template.h"

#include "kit/tokenizers/chat_template/parser.h"
#include "kit/tokenizers/chat_template/renderer.h"

namespace kit::tokenizers {

ChatTemplate::ChatTemplate(std::string_view source) : ChatTemplate(source, Limits{}) {}

ChatTemplate::ChatTemplate(std::string_view source, Limits limits) : root_(jinja::parse(source)), limits_(limits) {}

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const {
    return jinja::render(*root_, limits_, context);
}

}  // namespace kit::tokenizers
