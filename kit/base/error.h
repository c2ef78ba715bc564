#pragma once
// The root of every error this system throws. Each component derives its own
// error type from `zimage::Error` (engine) or `quorvane::Error` (core and app),
// both of which derive from `kit::Error`.

#include <exception>
#include <string>

namespace kit {

class Error : public std::exception {
public:
    /// `description`: the user-visible text (empty when there is none);
    /// `detail`: what went wrong, for the log.
    explicit Error(std::string description = {}, std::string detail = {});

    /// The user-visible text; empty where the error has none.
    virtual std::string description() const { return description_; }
    /// A text for logs: the description, else the detail.
    const char* what() const noexcept override;
    const std::string& detail() const { return detail_; }

protected:
    std::string description_;
    std::string detail_;
};

/// The description of any exception: `Error::description()`, else its `what()`.
std::string describe(const std::exception& error);
/// The description of an exception pointer (empty for a null pointer).
std::string describe(const std::exception_ptr& error);

}  // namespace kit
