#pragma once
// Errors of the tokenizer library.

#include <string>

#include "kit/base/error.h"

namespace kit::tokenizers {

/// Tokenizer files that cannot be used: a malformed tree, an unsupported
/// component, a merge whose result is not in the vocabulary. Carries no
/// user-visible text; the detail says what was wrong.
class TokenizerError : public kit::Error {
public:
    explicit TokenizerError(std::string detail) : kit::Error({}, std::move(detail)) {}
};

/// A long text the tokenizer's pattern cannot split within its step limit (with
/// the released pattern: a run of about a hundred thousand spaces). The
/// description tells the user in plain words.
class UnreadableTextError : public TokenizerError {
public:
    explicit UnreadableTextError(std::string detail) : TokenizerError(std::move(detail)) {
        description_ = "The prompt could not be read: it is too long or too repetitive for the tokenizer. "
                       "Shorten it and try again.";
    }
};

/// A chat template that cannot be parsed or fails while rendering (a syntax
/// error, `raise_exception`, or one of the renderer's bounds exceeded).
class ChatTemplateError : public TokenizerError {
public:
    using TokenizerError::TokenizerError;
};

}  // namespace kit::tokenizers
