/*
 * Builds the texts of failure messages: a readable type name for values that cannot be printed,
 * and the differing lines of two printed states.
 */
#include "kit/store/describe.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kit::store {

std::string typeName(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so the pointer must release it with
    // std::free.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace

std::string lineDifference(const std::string& expected, const std::string& actual) {
    const auto want = lines(expected);
    const auto got = lines(actual);
    std::string out;
    // Lines are paired by position, not realigned: "a", "b" against "x", "a", "b" reports all
    // three positions, although only "x" was inserted.
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const bool hasWant = i < want.size();
        const bool hasGot = i < got.size();
        if (hasWant && hasGot && want[i] == got[i]) continue;
        if (hasWant) out += "  - " + want[i] + "\n";
        if (hasGot) out += "  + " + got[i] + "\n";
    }
    return out.empty() ? "  (the texts are the same; a field that is not printed differs)\n" : out;
}

}  // namespace kit::store
