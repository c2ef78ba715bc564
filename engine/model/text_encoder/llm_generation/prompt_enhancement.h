#pragma once
// The fixed parts of prompt enhancement: the system instruction, the user
// message's lead-in and how the model's answer is read.

#include <string>

namespace zimage::prompt_enhancement {

/// The system instruction of the rewriting chat (Chinese).
extern const std::string systemInstruction;
/// Put before the user's prompt in the user message.
extern const std::string userPrefix;

/// The answer in a decoded generation: the trimmed text after the first
/// "</think>"; empty when a "<think>" never closed; otherwise the text unchanged.
std::string answerFromDecoded(const std::string& decoded);

}  // namespace zimage::prompt_enhancement
