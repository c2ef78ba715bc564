#pragma once
// Texts of states and actions for the TestStore's failure messages.

#include <sstream>
#include <string>
#include <typeinfo>
#include <variant>

namespace kit::store {

/// The readable name of a type ("CounterFeature::Increment").
std::string typeName(const std::type_info& type);

/// A value as text: through its operator<< when it has one, else its type's name.
template <class T>
std::string describe(const T& value) {
    if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else {
        return typeName(typeid(T));
    }
}

/// An action (a variant): the alternative it holds.
template <class... Alternatives>
std::string describe(const std::variant<Alternatives...>& action) {
    return std::visit([](const auto& alternative) { return describe(alternative); }, action);
}

/// The lines that differ between two texts, as "- expected" / "+ actual" pairs.
std::string lineDifference(const std::string& expected, const std::string& actual);

}  // namespace kit::store
