#pragma once
// Which of the four Z-Image models runs. The raw value is the model-hub
// repository the model is downloaded from, and is what gets stored.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

class ModelVariant {
public:
    enum Case { full, quantized8bit, baseFull, baseQuantized8bit };

    constexpr ModelVariant(Case value) : value_(value) {}
    /// Lets a variant be used in `switch` and compared with `==` and `<`.
    constexpr operator Case() const { return value_; }

    /// The four cases in declaration order.
    static const std::array<ModelVariant, 4> allCases;
    /// Exact, case-sensitive match of a repository id; nothing for any other text.
    static std::optional<ModelVariant> fromRawValue(std::string_view rawValue);

    std::string rawValue() const;
    /// The model-hub repository id: the raw value itself.
    std::string huggingFaceId() const { return rawValue(); }
    std::string displayName() const;
    bool isTurbo() const;
    bool isBase() const;
    /// Memory the model needs while it runs, in gigabytes.
    double estimatedVRAM() const;
    /// Least physical memory, in gigabytes, on which the model is offered as runnable.
    std::int64_t minimumRAM() const;

private:
    Case value_;
};

namespace SystemInfo {

/// Whether the machine's total memory (whole GiB) is at least the variant's minimum.
bool canRunModel(ModelVariant variant);
bool canRunModel(ModelVariant variant, std::uint64_t physicalMemory);
/// `quantized8bit` below 32 GiB, else `full`; never a base model.
ModelVariant recommendedModelVariant();
ModelVariant recommendedModelVariant(std::uint64_t physicalMemory);
/// The multi-line report for the settings.
std::string summary();
std::string summary(std::uint64_t physicalMemory);

}  // namespace SystemInfo

}  // namespace quorvane

template <>
struct std::hash<quorvane::ModelVariant> {
    std::size_t operator()(quorvane::ModelVariant v) const noexcept { return std::hash<int>{}(v); }
};
