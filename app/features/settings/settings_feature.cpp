/*
 * Converts the settings tabs to and from text, fills a fresh state with the built-in
 * control-network weights, reads style import files and prints a state as text. An import enters
 * through importLoRAFile, which reads the bytes, passes them to parseLoRAJSON and turns what
 * either throws into a failed Result holding an ImportError. The reducer's import job can
 * therefore send the outcome on as an ordinary action. parseLoRAJSON itself throws, so code that
 * calls it directly has to catch.
 */
#include "app/features/settings/settings_feature.h"

#include <nlohmann/json.hpp>

#include "core/models/control_image_config.h"
#include "core/models/decoding_error.h"
#include "core/utils/file_io.h"
#include "core/utils/iso8601.h"

namespace quorvane {

using SettingsTab = SettingsFeature::State::SettingsTab;
using ImportError = SettingsFeature::ImportError;

// The tabs.

const std::vector<SettingsTab> SettingsTab::allCases{general, models, storage};

std::string SettingsTab::rawValue() const {
    switch (value_) {
        case general: return "General";
        case models: return "Models";
        case storage: return "Storage";
    }
    // Reached only if value_ holds a number outside the enum; the switch has no default, so
    // compilers that check enum switches can point out a newly added tab.
    return {};
}

// Searches allCases, so a new tab must be listed there as well as in rawValue() to be found:
// "Models" gives models, while "models" gives nothing.
std::optional<SettingsTab> SettingsTab::fromRawValue(std::string_view rawValue) {
    for (SettingsTab tab : allCases)
        if (tab.rawValue() == rawValue) return tab;
    return std::nullopt;
}

// Only these four fields are set here; the rest take their initial values from the header. Loading
// the settings leaves a field as it is when its stored text is missing or empty, so these values
// are what remains then.
SettingsFeature::State::State()
    : controlNetRepo8bit(ControlImageConfig::quantized8bitControlnetWeights),
      controlNetFile8bit(ControlImageConfig::quantized8bitControlnetWeightsFile),
      controlNetRepoFull(ControlImageConfig::defaultControlnetWeights),
      controlNetFileFull(ControlImageConfig::defaultControlnetWeightsFile) {}

// Import errors.

ImportError::ImportError(Case kind, std::string description, std::string detail)
    : Error(std::move(description), std::move(detail)),
      kind_(kind) {}

ImportError ImportError::fileReadFailed(std::string detail) {
    // The detail is used twice and not moved: the order in which arguments are evaluated is
    // unspecified, so a move could empty it before the message is built.
    return ImportError(Case::fileReadFailed, "Failed to read file: " + detail, detail);
}

ImportError ImportError::invalidFormat(std::string reason) {
    return ImportError(Case::invalidFormat, "Invalid JSON format. Expected a LoRA entry, array of entries, or catalog.",
                       std::move(reason));
}

ImportError ImportError::noEntriesFound() {
    return ImportError(Case::noEntriesFound, "No valid LoRA entries found in the file.", {});
}

// Two invalidFormat errors are equal even when their reasons differ, so a comparison does not
// depend on parser wording.
bool ImportError::operator==(const ImportError& other) const {
    if (kind_ != other.kind_) return false;
    return kind_ != Case::fileReadFailed || detail_ == other.detail_;
}

// Import files.

std::vector<LoRAEntry> SettingsFeature::parseLoRAJSON(std::string_view bytes) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {
        // Empty input ends here too, since the parser rejects it.
        throw ImportError::invalidFormat(std::string("malformed JSON: ") + error.what());
    }

    // The three shapes in order; a shape counts only when all of it decodes.
    std::string reasons;
    if (json.is_array()) {
        try {
            // Local to the attempt, so a bad third element also discards the two already decoded.
            // An empty array decodes to an empty list, which importLoRAFile reports as
            // noEntriesFound.
            std::vector<LoRAEntry> entries;
            for (const auto& element : json) entries.push_back(LoRAEntry::fromJSON(element));
            return entries;
        } catch (const DecodingError& error) {
            reasons += "as entries: " + error.detail() + "; ";
        }
    }
    // An array that failed above still goes through this attempt and the next, so its error can
    // carry three reasons.
    try {
        return LoRACatalog::fromJSON(json).loras;
    } catch (const DecodingError& error) {
        reasons += "as a catalog: " + error.detail() + "; ";
    }
    try {
        return {LoRAEntry::fromJSON(json)};
    } catch (const DecodingError& error) {
        reasons += "as one entry: " + error.detail();
    }
    throw ImportError::invalidFormat(reasons);
}

kit::Result<std::vector<LoRAEntry>> SettingsFeature::importLoRAFile(const std::filesystem::path& file) {
    try {
        std::string bytes;
        try {
            bytes = readFileBytes(file);
        } catch (const std::exception& error) {
            // Thrown inside the outer try, whose first handler turns it into the returned failure.
            throw ImportError::fileReadFailed(kit::describe(error));
        }
        std::vector<LoRAEntry> entries = parseLoRAJSON(bytes);
        if (entries.empty()) throw ImportError::noEntriesFound();
        return entries;
    } catch (const ImportError& error) {
        // Keeps the error's own case; the handler below labels other exceptions as a failed read.
        return kit::Failure::of(error);
    } catch (const std::exception& error) {
        return kit::Failure::of(ImportError::fileReadFailed(kit::describe(error)));
    }
}

// Test output: one field per line.

namespace {

// The quotes keep an empty string, printed as "", apart from a missing value.
std::string text(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "(none)"; }

std::string text(const std::optional<SettingsFeature::Date>& value) {
    return value ? formatUTCMilliseconds(*value) : "(none)";
}

std::string text(const std::optional<LoRACatalog>& catalog) {
    if (!catalog) return "(none)";
    std::string ids;
    // Each id brings its own leading space, so a catalogue without styles ends in "loras:".
    for (const auto& entry : catalog->loras) ids += " " + entry.id;
    return "version " + std::to_string(catalog->version) + ", updated " + formatUTCMilliseconds(catalog->lastUpdated) +
           ", " + std::to_string(catalog->categories.size()) + " categories, loras:" + ids;
}

// dump() without an indent writes the JSON on a single line, which keeps the entry to one output
// line.
std::string text(const std::optional<LoRAEntry>& entry) { return entry ? entry->toJSON().dump() : "(none)"; }

}  // namespace

// Flags print as 1 or 0 unless the caller has set boolalpha on the stream.
std::ostream& operator<<(std::ostream& os, const SettingsFeature::State& s) {
    os << "selectedTab: " << s.selectedTab.rawValue() << "\n";
    os << "defaultModel: " << s.defaultModel.rawValue() << "\n";
    os << "defaultWidth: " << s.defaultWidth << "\n";
    os << "defaultHeight: " << s.defaultHeight << "\n";
    os << "defaultSteps: " << s.defaultSteps << "\n";
    os << "gpuCacheLimit: " << s.gpuCacheLimit << "\n";
    os << "autoSave: " << s.autoSave << "\n";
    os << "galleryImageCount: " << s.galleryImageCount << "\n";
    os << "offlineModeEnabled: " << s.offlineModeEnabled << "\n";
    os << "enablePromptEnhancement: " << s.enablePromptEnhancement << "\n";
    os << "loraCatalog: " << text(s.loraCatalog) << "\n";
    os << "isLoadingCatalog: " << s.isLoadingCatalog << "\n";
    os << "editingLoRA: " << text(s.editingLoRA) << "\n";
    os << "showAddLoRASheet: " << s.showAddLoRASheet << "\n";
    os << "importError: " << text(s.importError) << "\n";
    os << "modelCachePath: " << s.modelCachePath << "\n";
    os << "modelCacheSize: " << s.modelCacheSize << "\n";
    os << "isLoadingCacheInfo: " << s.isLoadingCacheInfo << "\n";
    os << "cachedModels:";
    // Quoted because a display name may contain spaces, which also separate the names.
    for (const auto& model : s.cachedModels) os << " \"" << model << "\"";
    os << "\n";
    os << "showDeleteModelConfirmation: " << s.showDeleteModelConfirmation << "\n";
    os << "isDeletingModels: " << s.isDeletingModels << "\n";
    os << "modelUpdateAvailable:";
    // The map iterates in key order, so equal states print the same line whatever order the checks
    // finished in.
    for (const auto& [model, available] : s.modelUpdateAvailable) os << " " << model.rawValue() << "=" << available;
    os << "\n";
    os << "lastUpdateCheck: " << text(s.lastUpdateCheck) << "\n";
    os << "isCheckingForUpdates: " << s.isCheckingForUpdates << "\n";
    os << "isCheckingForAppUpdates: " << s.isCheckingForAppUpdates << "\n";
    os << "lastAppUpdateCheck: " << text(s.lastAppUpdateCheck) << "\n";
    os << "automaticAppUpdatesEnabled: " << s.automaticAppUpdatesEnabled << "\n";
    os << "controlNetRepo8bit: " << s.controlNetRepo8bit << "\n";
    os << "controlNetFile8bit: " << s.controlNetFile8bit << "\n";
    os << "controlNetRepoFull: " << s.controlNetRepoFull << "\n";
    os << "controlNetFileFull: " << s.controlNetFileFull << "\n";
    return os;
}

}  // namespace quorvane
