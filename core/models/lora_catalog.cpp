/*
 * Supplies the built-in style catalogs and converts a catalog to and from JSON text. Encoding
 * builds a JSON tree from the entries and categories and then prints it; decoding parses the text,
 * checks the tree field by field and reports bad syntax, fields or dates as a DecodingError. Lists
 * keep their order in both directions.
 */
#include "core/models/lora_catalog.h"

#include <nlohmann/json.hpp>

#include "core/models/decoding_error.h"
#include "core/models/json_fields.h"
#include "core/utils/iso8601.h"
#include "core/utils/text_equality.h"

namespace quorvane {

// Created on the first call and shared by later ones, so its date is the time of that first call
// and stays fixed while the program runs.
const LoRACatalog& LoRACatalog::empty() {
    static const LoRACatalog catalog{1, std::chrono::system_clock::now(), {}, {}};
    return catalog;
}

// Built once and returned by reference. The ids are what entries refer to in their category field,
// so renaming an id here would detach the entries that use it, while a display name can change
// freely.
const std::vector<LoRACategory>& LoRACatalog::defaultCategories() {
    static const std::vector<LoRACategory> categories{
        {"my-styles", "My Styles"},         {"artistic", "Artistic Styles"},  {"anime", "Anime & Manga"},
        {"realistic", "Realistic/Photo"},   {"3d", "3D & Renders"},           {"pixel-art", "Pixel Art"},
        {"concept-art", "Concept Art"},     {"illustration", "Illustration"}, {"character", "Characters"},
        {"clothing", "Clothing & Fashion"}, {"objects", "Objects & Props"},   {"backgrounds", "Backgrounds"},
        {"poses", "Poses & Actions"},       {"quality", "Quality Enhancers"},
    };
    return categories;
}

// Builds a new catalog on each call, stamped with the current time, so two calls can differ in
// their date. Its four categories are its own list, not the default one: "realistic" is "Realistic
// Enhancements" here and "Realistic/Photo" there.
LoRACatalog LoRACatalog::bundled() {
    // Six of the seven arguments are texts, so a swapped pair would still compile; keep the order
    // id, name, description, hub id, file name, trigger word. A style without a trigger word
    // passes nullopt.
    auto hubStyle = [](std::string id, std::string name, std::string description, std::string huggingFaceId,
                       std::string filename, std::optional<std::string> triggerWord, std::vector<std::string> tags) {
        LoRAEntry entry;
        entry.id = std::move(id);
        entry.name = std::move(name);
        entry.description = std::move(description);
        // Fixed for all styles built here, so the three below are listed under "artistic" and the
        // other three categories start out empty.
        entry.category = "artistic";
        entry.huggingFaceId = std::move(huggingFaceId);
        entry.filename = std::move(filename);
        entry.defaultScale = 1.0f;
        entry.triggerWord = std::move(triggerWord);
        entry.tags = std::move(tags);
        return entry;
    };
    LoRACatalog catalog;
    catalog.version = 1;
    catalog.lastUpdated = std::chrono::system_clock::now();
    catalog.categories = {
        {"my-styles", "My Styles"},
        {"artistic", "Artistic Styles"},
        {"realistic", "Realistic Enhancements"},
        {"character", "Character Styles"},
    };
    catalog.loras = {
        hubStyle("children-drawing", "Children's Drawing", "Makes images look like they were drawn by a child",
                 "pemblor/z_image_turbo_childrens_drawings", "z_image_turbo_childrens_drawings.safetensors",
                 std::nullopt, {"style", "artistic", "fun"}),
        hubStyle("tamberlin-anime-style", "Tamberlin Anime Style",
                 "Enhances anime illustration style with clean lineart, cel-shading, and vibrant colors. Creates "
                 "more illustration-like artwork rather than anime screenshot style.",
                 "brisketvane/tamberlin-anime-style-lora-z-image-turbo", "tamberlin-anime-style.safetensors",
                 "tamberlin anime style", {"anime", "illustration", "cel-shaded", "2D", "lineart"}),
        hubStyle("classic-painting", "Corvelline's Classic Painting",
                 "Classical art styling trained on public domain masterpieces. Creates sharp textures, realistic "
                 "brushwork, and meticulous detail. Excels at portraits, romantic landscapes, still life, and "
                 "surreal classical-inspired artwork.",
                 "corvelline/Classic-Painting-Z-Image-Turbo-LoRA",
                 "Classic_Painting_Z_Image_Turbo_v1_corvelline_1750.safetensors", "class1cpa1nt",
                 {"classical", "oil-painting", "fine-art", "brushwork", "portrait", "landscape"}),
    };
    return catalog;
}

// Returns copies in catalog order, so changing them leaves the catalog as it was. An id that no
// entry uses gives an empty list; it is not checked against the categories.
std::vector<LoRAEntry> LoRACatalog::lorasInCategory(std::string_view categoryId) const {
    std::vector<LoRAEntry> result;
    for (const auto& entry : loras)
        if (textEquals(entry.category, categoryId)) result.push_back(entry);
    return result;
}

nlohmann::json LoRACatalog::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["version"] = version;
    json["lastUpdated"] = formatISO8601(lastUpdated);
    // Set to an array before the loop so that a catalog without styles writes []. Without this the
    // key would hold null, which fromJSON rejects. The categories below need the same.
    json["loras"] = nlohmann::json::array();
    for (const auto& entry : loras) json["loras"].push_back(entry.toJSON());
    json["categories"] = nlohmann::json::array();
    for (const auto& category : categories) json["categories"].push_back(category.toJSON());
    return json;
}

// Fills a local catalog and returns it only when everything has been read; the first bad field
// throws and the partial result is discarded. Keys of the top object other than the four read here
// are ignored.
LoRACatalog LoRACatalog::fromJSON(const nlohmann::json& json) {
    using namespace json_fields;
    constexpr std::string_view record = "LoRA catalog";
    expectObject(json, record);
    LoRACatalog catalog;
    catalog.version = requiredInteger(json, record, "version");
    auto date = requiredString(json, record, "lastUpdated");
    auto lastUpdated = parseISO8601(date);
    if (!lastUpdated) throw DecodingError("LoRA catalog: \"lastUpdated\" is not an ISO 8601 date: " + date);
    catalog.lastUpdated = *lastUpdated;
    // Entries are appended as they come: duplicate ids are kept, and a category id that is missing
    // from the categories list is not an error here.
    for (const auto& entry : requiredArray(json, record, "loras")) catalog.loras.push_back(LoRAEntry::fromJSON(entry));
    for (const auto& category : requiredArray(json, record, "categories"))
        catalog.categories.push_back(LoRACategory::fromJSON(category));
    return catalog;
}

// Indents by two spaces and leaves non-ASCII text unescaped. The replace handler puts U+FFFD in
// place of invalid UTF-8 bytes, where the default handler would throw, so one bad byte in a name
// cannot stop the catalog from being encoded.
std::string LoRACatalog::encode() const {
    // nlohmann's objects keep their keys sorted, which gives the ascending key order.
    return toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the parsing is inside the try, since fromJSON already throws DecodingError. Empty text
// fails as malformed JSON, while "[]" parses and is then refused for not being an object.
LoRACatalog LoRACatalog::decode(std::string_view text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        throw DecodingError(std::string("LoRA catalog: malformed JSON: ") + error.what());
    }
    return fromJSON(json);
}

}  // namespace quorvane
