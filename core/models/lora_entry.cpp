/*
 * Builds catalogue entries for imported files and converts entries to and from JSON objects.
 * Writing and reading spell the key names separately, so a key renamed in one has to be renamed in
 * the other. Optional fields go through the optional helpers on both sides, while the rest are
 * written unconditionally and demanded on reading.
 */
#include "core/models/lora_entry.h"

#include <nlohmann/json.hpp>

#include "core/models/json_fields.h"
#include "core/utils/number_format.h"

namespace quorvane {

namespace {

// The text after the last "/", a trailing "/" ignored.
std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    // For "a/b.bin" the slash is at 1 and "b.bin" is returned; "styles/" has already been cut to
    // "styles", and a lone "/" comes back unchanged.
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

LoRAEntry LoRAEntry::local(std::string id, std::string name, std::string localPath, std::string fileHash,
                           std::optional<std::string> description, std::string category, float defaultScale,
                           std::optional<std::string> triggerWord) {
    LoRAEntry entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.description = std::move(description);
    entry.category = std::move(category);
    // Has to come before the move of `localPath` below, after which its content is unspecified.
    entry.filename = lastPathComponent(localPath);
    entry.localPath = std::move(localPath);
    entry.fileHash = std::move(fileHash);
    entry.defaultScale = defaultScale;
    entry.triggerWord = std::move(triggerWord);
    entry.tags = {"local"};
    return entry;
}

nlohmann::json LoRAEntry::toJSON() const {
    using json_fields::putOptional;
    nlohmann::json json = nlohmann::json::object();
    json["id"] = id;
    json["name"] = name;
    putOptional(json, "description", description);
    json["category"] = category;
    putOptional(json, "huggingFaceId", huggingFaceId);
    json["filename"] = filename;
    putOptional(json, "weightPath", weightPath);
    putOptional(json, "localPath", localPath);
    putOptional(json, "fileHash", fileHash);
    // Widening 0.8f directly to double gives 0.800000011920929, which the file text would then
    // show, so the value goes through `shortestDouble` first.
    json["defaultScale"] = shortestDouble(defaultScale);
    putOptional(json, "previewImage", previewImage);
    putOptional(json, "triggerWord", triggerWord);
    json["tags"] = tags;
    return json;
}

LoRAEntry LoRAEntry::fromJSON(const nlohmann::json& json) {
    using namespace json_fields;
    constexpr std::string_view record = "LoRA entry";
    expectObject(json, record);
    // Filled locally: a throw from a later field drops it, so a caller never receives a half-read
    // entry.
    LoRAEntry entry;
    entry.id = requiredString(json, record, "id");
    entry.name = requiredString(json, record, "name");
    entry.description = optionalString(json, record, "description");
    entry.category = requiredString(json, record, "category");
    entry.huggingFaceId = optionalString(json, record, "huggingFaceId");
    entry.filename = requiredString(json, record, "filename");
    entry.weightPath = optionalString(json, record, "weightPath");
    entry.localPath = optionalString(json, record, "localPath");
    entry.fileHash = optionalString(json, record, "fileHash");
    entry.defaultScale = requiredFloat(json, record, "defaultScale");
    entry.previewImage = optionalString(json, record, "previewImage");
    entry.triggerWord = optionalString(json, record, "triggerWord");
    entry.tags = requiredStringArray(json, record, "tags");
    return entry;
}

}  // namespace quorvane
