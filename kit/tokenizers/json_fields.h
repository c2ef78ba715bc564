#pragma once
// Reading tokenizer trees that spell their keys either as tokenizer.json does
// (snake_case) or in camelCase.

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/tokenizers/error.h"

namespace kit::tokenizers::json_fields {

/// The first of `names` present (and not null) in `object`, else nullptr.
inline const nlohmann::json* find(const nlohmann::json& object, std::initializer_list<const char*> names) {
    if (!object.is_object()) return nullptr;
    for (const char* name : names) {
        auto it = object.find(name);
        if (it != object.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

inline bool flag(const nlohmann::json& object, std::initializer_list<const char*> names, bool fallback) {
    const nlohmann::json* value = find(object, names);
    if (!value) return fallback;
    if (!value->is_boolean()) throw TokenizerError(std::string("expected a boolean for \"") + *names.begin() + "\"");
    return value->get<bool>();
}

inline std::string text(const nlohmann::json& object, std::initializer_list<const char*> names,
                        std::string fallback = {}) {
    const nlohmann::json* value = find(object, names);
    if (!value) return fallback;
    if (!value->is_string()) throw TokenizerError(std::string("expected a text for \"") + *names.begin() + "\"");
    return value->get<std::string>();
}

}  // namespace kit::tokenizers::json_fields
