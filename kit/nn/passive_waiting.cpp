// Threads of the OpenMP runtime (oneDNN's and kit/nn's pool) wait passively:
// they sleep as soon as a parallel region ends instead of spinning for
// milliseconds, which on a machine running other work takes cores from
// everything that runs between products (the text encoder ran about three times
// slower under load).
//
// libgomp reads OMP_WAIT_POLICY once, in its own initialiser, so the variable
// must be in the environment the program starts with, however it is started (a
// desktop launcher sets nothing). Libraries are initialised in an order no
// program controls (libgomp comes early when Qt's libraries need it), and the C
// library's initialiser resets the environment to the one the program started
// with. So a program started without the variable starts itself again with it,
// at once: a program's pre-initialisers run before any library's initialiser.
// This one is linked into every program that uses kit/nn (compute.cpp refers to
// this file). A policy the user sets stays as it is. Checked by a test
// (OMP_DISPLAY_ENV=VERBOSE prints GOMP_SPINCOUNT = '0').

#include <unistd.h>

#include <cstring>

namespace kit::nn {

namespace {

constexpr char kVariable[] = "OMP_WAIT_POLICY=";
char passiveEntry[] = "OMP_WAIT_POLICY=passive";

void startWithPassiveWaiting(int, char** argv, char** envp) {
    constexpr int kMaxEntries = 4096;
    static char* environment[kMaxEntries + 2];
    int count = 0;
    for (char** entry = envp; entry && *entry; ++entry) {
        if (std::strncmp(*entry, kVariable, sizeof kVariable - 1) == 0) return;  // chosen already
        if (count == kMaxEntries) return;
        environment[count++] = *entry;
    }
    environment[count++] = passiveEntry;
    environment[count] = nullptr;
    ::execve("/proc/self/exe", argv, environment);
    // Not started again (no /proc): the program runs on with the runtime's default.
}

// Run by the dynamic loader before the initialisers of every shared library.
__attribute__((section(".preinit_array"), used)) void (*const preinitPassiveWaiting)(int, char**, char**) =
    startWithPassiveWaiting;

}  // namespace

// Referred to from compute.cpp, so that a program linked with kit/nn links this file.
extern const bool passiveWaitingLinked = true;

}  // namespace kit::nn
