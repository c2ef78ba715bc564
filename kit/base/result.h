#pragma once
// `Result<T>`: a value or an error, as results travel from effects to reducers.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "kit/base/error.h"

namespace kit {

/// An error as a result carries it: the exception and its description.
struct Failure {
    std::exception_ptr error;
    std::string description;

    static Failure from(std::exception_ptr e) { return {e, describe(e)}; }
    template <class E>
    static Failure of(const E& e) {
        return {std::make_exception_ptr(e), describe(e)};
    }

    /// Whether the carried exception is of type E (or derives from it).
    template <class E>
    bool is() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
    bool operator==(const Failure& other) const { return description == other.description; }
};

template <class T>
class Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(Failure failure) : data_(std::move(failure)) {}

    /// Runs `body` and captures its value or the exception it throws.
    template <class F>
    static Result capture(F&& body) {
        try {
            return Result(body());
        } catch (...) {
            return Result(Failure::from(std::current_exception()));
        }
    }

    bool ok() const { return std::holds_alternative<T>(data_); }
    explicit operator bool() const { return ok(); }
    const T& value() const& {
        if (!ok()) std::rethrow_exception(failure().error);
        return std::get<T>(data_);
    }
    T&& value() && {
        if (!ok()) std::rethrow_exception(failure().error);
        return std::get<T>(std::move(data_));
    }
    const Failure& failure() const { return std::get<Failure>(data_); }
    const std::string& errorDescription() const { return failure().description; }

    bool operator==(const Result& other) const = default;

private:
    std::variant<T, Failure> data_;
};

/// Two results compared as outcomes: two successes by their values, two failures
/// are equal whatever their errors, a success never equals a failure.
template <class T>
bool equalIgnoringErrors(const Result<T>& a, const Result<T>& b) {
    if (a.ok() != b.ok()) return false;
    return !a.ok() || a.value() == b.value();
}

/// A result that carries no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

}  // namespace kit
