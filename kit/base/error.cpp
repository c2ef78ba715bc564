/*
 * Stores the two texts of the root error and reduces any exception, held by reference or by
 * pointer, to one text.
 */
#include "kit/base/error.h"

namespace kit {

Error::Error(std::string description, std::string detail)
    : description_(std::move(description)),
      detail_(std::move(detail)) {}

const char* Error::what() const noexcept {
    // The pointer refers to the member's own buffer, so it is valid only while the error lives.
    if (!description_.empty()) return description_.c_str();
    if (!detail_.empty()) return detail_.c_str();
    return "kit::Error";
}

std::string describe(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) {
        auto text = own->description();
        return text.empty() ? std::string(own->what()) : text;
    }
    return error.what();
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    // An exception pointer can be inspected only by rethrowing it.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace kit
