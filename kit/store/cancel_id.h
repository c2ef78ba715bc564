#pragma once
// `CancelID`: the name under which effects can be cancelled together.

#include <cstdint>
#include <type_traits>
#include <typeindex>

namespace kit::store {

/// Made from any enumeration value, so each feature declares its ids as a plain enum
/// (`enum class CancelID { generation, preprocessing };`) and ids of different
/// features never clash.
class CancelID {
public:
    template <class Enum>
    requires std::is_enum_v<Enum> CancelID(Enum value)
        : type_(typeid(Enum)),
          value_(static_cast<std::int64_t>(value)) {}

    /// A fresh id no other call returns (a presented child's effects carry one).
    static CancelID unique();

    bool operator==(const CancelID& other) const = default;

private:
    CancelID(std::type_index type, std::int64_t value) : type_(type), value_(value) {}

    std::type_index type_;
    std::int64_t value_;
};

}  // namespace kit::store
