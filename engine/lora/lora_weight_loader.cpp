#include "engine/lora/lora_weight_loader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/lora/lora_key_mapper.h"
#include "engine/support/error.h"
#include "engine/support/file_system.h"
#include "engine/weights/model_resolution.h"
#include "engine/weights/safe_tensors_reader.h"
#include "kit/base/text.h"
#include "kit/hub/paths.h"

namespace zimage::LoRAWeightLoader {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> namePrefixes = {"base_model.model.", "diffusion_model.", "lora_unet_",
                                               "lora_te_",          "transformer.",     "text_encoder."};

std::string withoutPrefix(const std::string& name) {
    for (const auto& prefix : namePrefixes)
        if (name.rfind(prefix, 0) == 0) return name.substr(prefix.size());
    return name;
}

struct KeyPair {
    std::string down;
    std::string up;
    std::string base;
};

/// The down and up tensor names a tensor name belongs to, with the layer's base name.
std::optional<KeyPair> resolveKeyPair(const std::string& name) {
    struct Marker {
        const char* self;
        const char* partner;
        bool isDown;
    };
    static const Marker markers[] = {{".lora_down.", ".lora_up.", true},
                                     {".lora_up.", ".lora_down.", false},
                                     {".lora_A.", ".lora_B.", true},
                                     {".lora_B.", ".lora_A.", false}};
    for (const auto& m : markers) {
        auto at = name.find(m.self);
        if (at == std::string::npos) continue;
        auto partner = kit::replaceAll(name, m.self, m.partner);
        auto base = withoutPrefix(name.substr(0, at));
        return m.isDown ? KeyPair{name, partner, base} : KeyPair{partner, name, base};
    }
    return std::nullopt;
}

/// The first two-axis down matrix's smaller side, else 16.
int inferRank(const std::map<std::string, LoRAPair>& weights) {
    for (const auto& [path, pair] : weights)
        if (pair.down.ndim() == 2) return std::min(pair.down.shape(0), pair.down.shape(1));
    return 16;
}

/// "lora_alpha" of the folder's "adapter_config.json" when it is a number.
std::optional<float> loadAlpha(const fs::path& folder) {
    std::string text;
    try {
        text = readRegularFile(folder / "adapter_config.json");
    } catch (const FileReadError&) {
        return std::nullopt;
    }
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("lora_alpha");
    if (it == json.end() || !it->is_number()) return std::nullopt;
    auto alpha = it->get<double>();
    if (!(std::abs(alpha) <= std::numeric_limits<float>::max()))
        throw LoRAError::invalidFormat("lora_alpha in adapter_config.json is out of range");
    return float(alpha);
}

/// Refuses weights holding NaN or infinite values: merged into the model they
/// would turn every image blank while the generation still reports success.
void requireFiniteWeights(const std::map<std::string, LoRAPair>& weights) {
    // One evaluation for every layer's check, not one per tensor.
    std::vector<mx::array> finite;
    for (const auto& [path, pair] : weights)
        finite.push_back(mx::logical_and(mx::all(mx::isfinite(pair.down)), mx::all(mx::isfinite(pair.up))));
    mx::eval(finite);
    auto layer = weights.begin();
    for (const auto& check : finite) {
        if (!check.item<bool>())
            throw LoRAError::invalidFormat("the weights for " + layer->first +
                                           " hold values that are not finite numbers");
        ++layer;
    }
}

/// A catalogue-supplied file name as a path inside its folder, or nothing when
/// it is empty, absolute, has "." or ".." pieces, or otherwise leaves the folder.
/// Symbolic links are not followed: hub-tool caches link snapshot files to blobs
/// outside the snapshot folder.
std::optional<std::string> containedFileName(const std::optional<std::string>& filename) {
    if (!filename) return std::nullopt;
    return kit::hub::safeRelativePath(*filename);
}

std::vector<fs::path> listFolder(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

/// What a hub style downloads: its named file, or every weight file.
std::vector<std::string> filePatterns(const std::optional<std::string>& named) {
    return named ? std::vector<std::string>{*named} : std::vector<std::string>{"*.safetensors"};
}

fs::path downloadFromHuggingFace(const std::string& modelId, const std::optional<std::string>& filename) {
    auto named = containedFileName(filename);
    try {
        // An existing local folder, else a cached snapshot of any revision, else a download.
        auto folder = ModelResolution::resolve(modelId, modelId, "main", filePatterns(named));
        auto entries = listFolder(folder);
        if (named && existsQuietly(folder / *named)) return folder / *named;
        for (const auto& entry : entries)
            if (entry.extension() == ".safetensors") return entry;
        throw LoRAError::noSafetensorsFound(folder);
    } catch (const LoRAError&) {
        throw;
    } catch (...) {
        throw LoRAError::downloadFailed(modelId, std::current_exception());
    }
}

/// The file's down/up pairs under their layers' model keys, the names taken in
/// order (of two pairs for one key, the later stays). Only the pairs' tensors are
/// read: anything else in the file (a whole checkpoint, say) stays on disk.
std::map<std::string, LoRAPair> readPairs(const fs::path& fileURL) {
    requireRegularFile(fileURL);
    SafeTensorsReader reader(fileURL);
    auto names = reader.tensorNames();
    std::sort(names.begin(), names.end());
    const std::set<std::string> present(names.begin(), names.end());
    std::map<std::string, LoRAPair> weights;
    std::set<std::string> used;
    for (const auto& name : names) {
        if (used.contains(name)) continue;
        auto pair = resolveKeyPair(name);
        if (!pair || !present.contains(pair->down) || !present.contains(pair->up)) continue;
        weights.insert_or_assign(LoRAKeyMapper::mapToZImageKey(pair->base),
                                 LoRAPair{reader.tensor(pair->down), reader.tensor(pair->up)});
        used.insert(pair->down);
        used.insert(pair->up);
    }
    return weights;
}

}  // namespace

fs::path resolveSource(const LoRASource& source) {
    if (source.isLocal()) {
        const auto& url = source.asLocal().url;
        if (!existsQuietly(url)) throw LoRAError::fileNotFound(url.string());
        return url;
    }
    const auto& hub = source.asHuggingFace();
    return downloadFromHuggingFace(hub.modelId, hub.filename);
}

bool isOnThisMachine(const LoRASource& source) {
    if (source.isLocal()) return existsQuietly(source.asLocal().url);
    const auto& hub = source.asHuggingFace();
    return ModelResolution::resolveWithoutDownload(hub.modelId, "main", filePatterns(containedFileName(hub.filename)))
        .has_value();
}

std::optional<FileStamp> fileStamp(const LoRASource& source) {
    if (!source.isLocal()) return std::nullopt;
    std::error_code ec;
    const auto& url = source.asLocal().url;
    FileStamp stamp;
    stamp.written = fs::last_write_time(url, ec);
    if (ec) return std::nullopt;
    stamp.size = fs::is_regular_file(url, ec) ? fs::file_size(url, ec) : 0;
    if (ec) return std::nullopt;
    return stamp;
}

LoRAWeights load(const fs::path& fileURL) {
    if (!existsQuietly(fileURL)) throw LoRAError::fileNotFound(fileURL.string());
    auto weights = readPairs(fileURL);
    if (weights.empty())
        throw LoRAError::invalidFormat(
            "No valid LoRA weight pairs found. Expected keys with .lora_down/.lora_up or .lora_A/.lora_B patterns.");

    requireFiniteWeights(weights);

    int rank = inferRank(weights);
    return LoRAWeights(std::move(weights), rank, loadAlpha(fileURL.parent_path()));
}

LoRAWeights load(const LoRAConfiguration& configuration) { return load(resolveSource(configuration.source)); }

bool holdsAdapterPair(const std::vector<std::string>& tensorNames) {
    const std::set<std::string> present(tensorNames.begin(), tensorNames.end());
    return std::any_of(tensorNames.begin(), tensorNames.end(), [&](const std::string& name) {
        const auto pair = resolveKeyPair(name);
        return pair && present.contains(pair->down) && present.contains(pair->up);
    });
}

LoRAValidationResult validate(const fs::path& fileURL) {
    if (!existsQuietly(fileURL)) return LoRAValidationResult::invalid("File not found: " + fileURL.string());
    // The names and shapes tell all: no tensor is read.
    std::map<std::string, std::vector<int64_t>> tensors;
    try {
        requireRegularFile(fileURL);
        for (auto& entry : SafeTensorsReader(fileURL).allMetadata())
            tensors.emplace(entry.name, std::move(entry.shape));
    } catch (const std::exception& e) {
        return LoRAValidationResult::invalid("Failed to read LoRA file: " + kit::describe(e));
    }

    std::vector<std::string> names;
    for (const auto& [name, shape] : tensors) names.push_back(name);
    if (!holdsAdapterPair(names))
        return LoRAValidationResult::invalid("Not a valid LoRA file: missing lora_down/lora_up weight pairs");

    LoRAValidationResult result;
    result.isValid = true;
    for (const auto& [name, tensor] : tensors) {
        auto at = name.find(".lora_down.");
        if (at == std::string::npos) at = name.find(".lora_A.");
        if (at == std::string::npos) continue;
        result.targetLayers.push_back(withoutPrefix(name.substr(0, at)));
        if (tensor.size() == 2)
            result.rank = std::max(result.rank, int(std::min({tensor[0], tensor[1], int64_t(INT_MAX)})));
    }
    // Two float32 matrices of rank × 3840 (the transformer's width) per layer.
    int64_t bytes = int64_t(result.rank) * 3840 * 2 * 4 * int64_t(result.targetLayers.size());
    result.estimatedMemoryMB = int(bytes / 1'048'576);
    return result;
}

}  // namespace zimage::LoRAWeightLoader
