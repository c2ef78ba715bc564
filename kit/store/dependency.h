#pragma once
// Dependency clients: a feature reaches a service through a client, a record of
// operations (std::function members) with a live value and a test value:
//
//   struct ZImageServiceClient {
//       std::function<GeneratedImage(const GenerationParameters&, bool, std::stop_token)> generate;
//       static ZImageServiceClient live();
//       static ZImageServiceClient test();
//   };
//
// A feature holds a record of its clients; a test starts from the test values and
// replaces the single operations it needs. An operation whose test value cannot
// answer is `unimplemented`: calling it stops the process.

#include <functional>
#include <string>

namespace kit::store {

/// Writes "<name> not implemented for tests" to standard error and aborts.
[[noreturn]] void notImplemented(const std::string& name);

/// A test value for an operation of type `Function` (a std::function) that stops
/// the process when called: `unimplemented<decltype(client.generate)>("ZImageServiceClient.generate")`.
template <class Function>
Function unimplemented(std::string name) {
    return [name](auto&&...) -> typename Function::result_type { notImplemented(name); };
}

}  // namespace kit::store
