#pragma once
// Crash tests: work done in a forked child that is killed (SIGKILL) at a chosen
// moment, as a power cut or `kill -9` would stop the app.

#include <chrono>
#include <functional>

namespace quorvane::testing {

/// How many kills a crash test makes: a few dozen, fewer under a sanitizer, where
/// each fork copies the sanitizer's large memory maps and takes seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kKillRounds = 6;
#else
inline constexpr int kKillRounds = 30;
#endif

/// Runs `work` in a forked child. The child calls `acknowledge()` each time a step
/// has returned to its caller (a save, an import). The child is killed once it has
/// acknowledged `stepsFirst` steps and a further `delay` has passed; returns how
/// many steps it acknowledged in all (every acknowledgement made before the kill
/// is counted). Returns -1 when the child could not be started or failed on its own.
/// The caller must not have threads running (the child starts its own).
int runAndKill(const std::function<void(const std::function<void()>& acknowledge)>& work, int stepsFirst,
               std::chrono::microseconds delay);

}  // namespace quorvane::testing
