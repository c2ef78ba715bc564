#pragma once
// One style adapter of the style catalogue: a hub style or an imported file.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane {

struct LoRAEntry {
    std::string id{};
    std::string name{};
    std::optional<std::string> description{};
    /// The id of the category the entry belongs to.
    std::string category{};
    /// Model-hub repository ("owner/name"); absent for imported files.
    std::optional<std::string> huggingFaceId{};
    /// The weight file: in the hub repository, or the imported file's own name.
    std::string filename{};
    /// Path of the weight file inside the hub repository when it differs from `filename`.
    std::optional<std::string> weightPath{};
    /// Name of the imported file in the local style folder; present exactly for imported styles.
    std::optional<std::string> localPath{};
    /// Lower-case hexadecimal SHA-256 of the imported file.
    std::optional<std::string> fileHash{};
    float defaultScale = 1.0f;
    std::optional<std::string> previewImage{};
    std::optional<std::string> triggerWord{};
    std::vector<std::string> tags{};

    /// The entry of an imported style file: `filename` is the last path
    /// component of `localPath`, `tags` is ["local"], no hub id.
    static LoRAEntry local(std::string id, std::string name, std::string localPath, std::string fileHash,
                           std::optional<std::string> description, std::string category, float defaultScale,
                           std::optional<std::string> triggerWord);

    /// `weightPath` when present, else `filename`.
    const std::string& effectiveWeightPath() const { return weightPath ? *weightPath : filename; }
    bool isLocal() const { return localPath.has_value(); }

    /// The JSON object: every required key, optional keys only when present.
    nlohmann::json toJSON() const;
    /// Reads an entry object; throws `DecodingError` when a required key is
    /// missing, null or of the wrong type. Unknown keys are ignored.
    static LoRAEntry fromJSON(const nlohmann::json& json);

    bool operator==(const LoRAEntry&) const = default;
};

}  // namespace quorvane
