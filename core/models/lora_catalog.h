#pragma once
// The style catalogue: the root object of the catalogue file "lora-catalog.json".
//
// File form: one pretty-printed UTF-8 JSON object, keys of every object in
// ascending order, absent optional fields left out (never null), dates as
// ISO 8601 UTC text to the whole second ("2024-01-02T03:04:05Z"). Reading
// fails as a whole when any record inside is faulty.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/models/lora_category.h"
#include "core/models/lora_entry.h"

namespace quorvane {

struct LoRACatalog {
    /// Format version; every catalogue the system creates has 1.
    std::int64_t version = 1;
    /// Time of the last change (or of creation).
    std::chrono::system_clock::time_point lastUpdated{};
    /// The entries, in display order.
    std::vector<LoRAEntry> loras{};
    /// The categories, in display order.
    std::vector<LoRACategory> categories{};

    /// Version 1, no entries, no categories; `lastUpdated` is the moment of the
    /// first use in the process (made once, then reused).
    static const LoRACatalog& empty();
    /// The fourteen standard categories, "my-styles" first.
    static const std::vector<LoRACategory>& defaultCategories();
    /// A new built-in catalogue: four categories and three hub styles,
    /// `lastUpdated` the moment it is built.
    static LoRACatalog bundled();

    /// The entries whose category equals `categoryId` (exact text equality), in order.
    std::vector<LoRAEntry> lorasInCategory(std::string_view categoryId) const;

    nlohmann::json toJSON() const;
    /// Throws `DecodingError` when anything inside is faulty.
    static LoRACatalog fromJSON(const nlohmann::json& json);

    /// The file text (pretty-printed, keys sorted).
    std::string encode() const;
    /// Reads a file text; throws `DecodingError` for malformed JSON or a faulty record.
    static LoRACatalog decode(std::string_view text);

    bool operator==(const LoRACatalog&) const = default;
};

}  // namespace quorvane
