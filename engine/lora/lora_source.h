#pragma once
// Where a style adapter comes from: a safetensors file on disk, or a hub
// repository ("owner/name", optionally ":revision") or local folder with an
// optional file name inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zimage {

class LoRASource {
public:
    struct Local {
        std::filesystem::path url;
        bool operator==(const Local&) const = default;
    };
    struct HuggingFace {
        std::string modelId;
        std::optional<std::string> filename;
        bool operator==(const HuggingFace&) const = default;
    };

    static LoRASource local(std::filesystem::path url) { return LoRASource(Local{std::move(url)}); }
    static LoRASource huggingFace(std::string modelId, std::optional<std::string> filename = std::nullopt) {
        return LoRASource(HuggingFace{std::move(modelId), std::move(filename)});
    }

    bool isLocal() const { return std::holds_alternative<Local>(value_); }
    /// The file's name for a local source; the last "/" piece of the id for a hub source.
    std::string displayName() const;

    /// The payload of a local source (precondition: isLocal()).
    const Local& asLocal() const { return std::get<Local>(value_); }
    /// The payload of a hub source (precondition: !isLocal()).
    const HuggingFace& asHuggingFace() const { return std::get<HuggingFace>(value_); }

    bool operator==(const LoRASource&) const = default;

private:
    explicit LoRASource(std::variant<Local, HuggingFace> value) : value_(std::move(value)) {}
    std::variant<Local, HuggingFace> value_;
};

}  // namespace zimage
