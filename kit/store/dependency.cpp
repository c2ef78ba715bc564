/*
 * Stops a test at an operation without an answer, flushing the message before aborting.
 */
#include "kit/store/dependency.h"

#include <cstdio>
#include <cstdlib>

namespace kit::store {

void notImplemented(const std::string& name) {
    std::fprintf(stderr, "%s not implemented for tests\n", name.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kit::store
