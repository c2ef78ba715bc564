/*
 * Turns a model specification, either a local path or "owner/name" with an optional ":revision",
 * into a folder on disk. `resolve` tries an existing local path, then a cached snapshot that has
 * weights and the files named literally, and only then downloads; if that fails, a cached snapshot
 * with weights is returned instead. Hub errors during a download become ModelResolutionError,
 * while cancellation passes through unchanged. The cache is examined on disk at each call, and ids
 * are checked before they are joined to the cache root.
 */
#include "engine/weights/model_resolution.h"

#include <algorithm>
#include <sstream>

#include "engine/support/error.h"
#include "engine/support/file_system.h"
#include "kit/base/cancellation.h"
#include "kit/hub/hub_error.h"
#include "kit/hub/paths.h"

namespace zimage {

namespace fs = std::filesystem;

ModelResolutionError::ModelResolutionError(Kind kind, std::string subject, std::string description)
    : Error(std::move(description)),
      kind_(kind),
      subject_(std::move(subject)) {}

ModelResolutionError ModelResolutionError::modelNotFound(const std::string& spec) {
    return {Kind::modelNotFound, spec, "Model not found: " + spec};
}
ModelResolutionError ModelResolutionError::downloadFailed(const std::string& id, const std::string& underlying) {
    return {Kind::downloadFailed, id, "Failed to download '" + id + "': " + underlying};
}
ModelResolutionError ModelResolutionError::authorizationRequired(const std::string& id) {
    return {Kind::authorizationRequired, id, "Model '" + id + "' not found or requires authentication"};
}
ModelResolutionError ModelResolutionError::networkUnavailable() {
    return {Kind::networkUnavailable, "",
            "No internet connection. Please check your network or use a local model path."};
}

namespace ModelResolution {

const std::vector<std::string> defaultFilePatterns = {"*.safetensors", "*.json", "tokenizer/*"};

namespace {

// Leading, trailing and repeated separators leave no piece: "a//b/" split at '/' gives "a" and
// "b".
std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

fs::path absoluteStandardised(const std::string& path) {
    std::error_code ec;
    auto absolute = fs::absolute(fs::path(path), ec);
    // Normalising only rewrites the text: the path need not exist and symbolic links are not
    // followed. If no absolute path can be made, the given one is normalised.
    auto normal = (ec ? fs::path(path) : absolute).lexically_normal();
    // "a/b/.." standardises to "a/": drop the trailing separator.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

/// Folder entries in listing order; an unreadable folder lists as empty.
std::vector<fs::directory_entry> entries(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    // An error midway ends the listing but keeps the entries gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

bool hasSafetensors(const fs::path& path) { return path.extension() == ".safetensors"; }

// Accepts the form of a full git commit hash, 40 hex digits in either case. The unsigned char
// matters, as isxdigit is undefined for negative values.
bool isHexRevision(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

/// The repository id as a safe relative path ("owner/name"), or nothing.
std::optional<std::string> checkedId(const std::string& modelId) { return kit::hub::safeRelativePath(modelId); }

/// Whether the folder holds every file the patterns name literally (patterns with
/// wildcards are met by any cached snapshot). Another file of a repository being
/// cached does not mean the one asked for by name is.
bool holdsNamedFiles(const fs::path& folder, const std::vector<std::string>& filePatterns) {
    return std::all_of(filePatterns.begin(), filePatterns.end(), [&](const std::string& pattern) {
        // Each of the default patterns contains '*', so with them a cached snapshot passes without
        // a look at the disk.
        if (pattern.find_first_of("*?[") != std::string::npos) return true;
        auto name = kit::hub::safeRelativePath(pattern);
        // A name that safeRelativePath refuses cannot be looked up and does not count against the
        // folder.
        return !name || existsQuietly(folder / *name);
    });
}

fs::path downloadModel(const std::string& modelId, const std::string& revision,
                       const std::vector<std::string>& filePatterns, const ProgressHandler& progressHandler) {
    auto root = getHuggingFaceCacheDirectory();
    std::error_code ec;
    fs::create_directories(root, ec);  // a failure shows up in the download itself
    kit::hub::HubApiOptions options;
    // Downloads go below the same root that `findCachedModel` searches, so a later call can find
    // them.
    options.downloadBase = root;
    kit::hub::HubApi api(options);
    try {
        return api.snapshot(modelId, revision, filePatterns, [&](const kit::hub::Progress& p) {
            if (progressHandler) progressHandler(p);
        });
    } catch (const kit::hub::HubError& e) {
        // Missing access and a missing connection keep their own kinds, so a caller can tell them
        // apart; other hub errors become downloadFailed with the hub's description.
        if (e.kind() == kit::hub::HubError::Kind::authorizationRequired)
            throw ModelResolutionError::authorizationRequired(modelId);
        if (e.kind() == kit::hub::HubError::Kind::notConnected) throw ModelResolutionError::networkUnavailable();
        throw ModelResolutionError::downloadFailed(modelId, e.description());
    } catch (const kit::CancellationError&) {
        // `resolve` falls back to the cache only on ModelResolutionError, so letting this type
        // through unchanged is what keeps a cancelled request from returning a folder.
        throw;  // the request was cancelled: no failure to report, and no cached stand-in
    } catch (const std::exception& e) {
        throw ModelResolutionError::downloadFailed(modelId, kit::describe(e));
    }
}

std::string getLatestRevision(const std::string& modelId) {
    // The commit hash is read from the metadata of the first matching JSON file on "main"; no file
    // content is needed.
    auto files = kit::hub::HubApi::shared().getFileMetadata(modelId, "main", "*.json");
    if (files.empty() || !files.front().commitHash) throw ModelResolutionError::networkUnavailable();
    return *files.front().commitHash;
}

}  // namespace

fs::path getHuggingFaceCacheDirectory() { return kit::hub::hubCacheDirectory(); }

bool isHuggingFaceModelId(const std::string& text) {
    // rfind with position 0 tests for a prefix. Rooted and explicitly relative paths are never
    // ids, even when nothing exists there.
    if (text.rfind("/", 0) == 0 || text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0) return false;
    // An existing local "owner/name" folder takes precedence over a repository of that name.
    if (existsQuietly(absoluteStandardised(text))) return false;
    auto colonPieces = splitDroppingEmpty(text, ':');
    if (colonPieces.empty()) return false;
    // Only the part before the colon is judged: "owner/name:v2" leaves two pieces and passes,
    // while "name" and "a/b/c" do not.
    auto pieces = splitDroppingEmpty(colonPieces.front(), '/');
    if (pieces.size() != 2) return false;
    std::string owner = pieces[0];
    std::string lower = owner;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Common folder names as the first piece mark a local path: a missing "models/foo" should be
    // reported as not found, not looked up on the hub. The comparison uses the lower-cased owner,
    // so "Models/foo" is treated alike.
    static const std::vector<std::string> reserved = {"models",      "model",  "weights", "data", "datasets",
                                                      "checkpoints", "output", "tmp",     "temp", "cache"};
    if (std::find(reserved.begin(), reserved.end(), lower) != reserved.end()) return false;
    // An owner may hold one dot at most: "v1.2/name" passes, "v1.2.3/name" does not.
    return std::count(owner.begin(), owner.end(), '.') < 2;
}

// Splits at the first colon after any leading ones: "owner/name:v2" gives "owner/name" and "v2",
// while "owner/name" and "owner/name:" both get the default revision. Text made only of colons, or
// empty, gives an empty id.
std::pair<std::string, std::string> splitSpecification(const std::string& spec, const std::string& defaultRevision) {
    size_t start = spec.find_first_not_of(':');
    if (start == std::string::npos) return {"", defaultRevision};
    size_t colon = spec.find(':', start);
    if (colon == std::string::npos) return {spec.substr(start), defaultRevision};
    std::string id = spec.substr(start, colon - start);
    std::string revision = spec.substr(colon + 1);
    return {id, revision.empty() ? defaultRevision : revision};
}

// Weights directly in the folder or one level below make it valid, even without an index file;
// deeper levels are not searched. An index file alone is enough only when `requireWeights` is
// false.
bool isValidModelDirectory(const fs::path& folder, bool requireWeights) {
    bool hasIndex = existsQuietly(folder / "model_index.json") || existsQuietly(folder / "config.json");
    auto top = entries(folder);
    for (const auto& entry : top)
        if (hasSafetensors(entry.path())) return true;
    for (const auto& entry : top) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        for (const auto& inner : entries(entry.path()))
            if (hasSafetensors(inner.path())) return true;
    }
    return !requireWeights && hasIndex;
}

std::optional<fs::path> findCachedModel(const std::string& modelId, bool requireWeights) {
    auto id = checkedId(modelId);
    if (!id) return std::nullopt;
    auto root = getHuggingFaceCacheDirectory();
    // Two layouts are searched in turn: a plain "models/owner/name" folder, then the
    // per-repository cache folder with its "snapshots".
    auto direct = root / "models" / *id;
    if (existsQuietly(direct) && isValidModelDirectory(direct, requireWeights)) return direct;
    auto snapshots = root / kit::hub::cacheFolderName(*id) / "snapshots";
    if (!existsQuietly(snapshots)) return std::nullopt;
    // The first snapshot that qualifies is returned, in the order the file system lists them; no
    // revision is compared.
    for (const auto& entry : entries(snapshots))
        if (isValidModelDirectory(entry.path(), requireWeights)) return entry.path();
    return std::nullopt;
}

// defaultModelId is part of the shared signature; a spec is always given here.
std::optional<fs::path> resolveWithoutDownload(const std::string& modelSpec, const std::string& defaultRevision,
                                               const std::vector<std::string>& filePatterns) {
    auto local = absoluteStandardised(modelSpec);
    // Whatever exists at the path is returned as it is, without a check for weights or for the
    // named files.
    if (existsQuietly(local)) return local;
    if (!isHuggingFaceModelId(modelSpec)) return std::nullopt;
    auto id = checkedId(splitSpecification(modelSpec, defaultRevision).first);
    if (!id) return std::nullopt;
    // Weights are required here, so a snapshot holding only configuration files does not stop the
    // download.
    auto cached = findCachedModel(*id, true);
    if (cached && holdsNamedFiles(*cached, filePatterns)) return cached;
    return std::nullopt;
}

fs::path resolve(const std::string& modelSpec, [[maybe_unused]] const std::string& defaultModelId,
                 const std::string& defaultRevision, const std::vector<std::string>& filePatterns,
                 const ProgressHandler& progressHandler) {
    if (auto ready = resolveWithoutDownload(modelSpec, defaultRevision, filePatterns)) return *ready;
    // A mistyped local path such as "./foo" ends here as modelNotFound and never reaches the
    // network.
    if (!isHuggingFaceModelId(modelSpec)) throw ModelResolutionError::modelNotFound(modelSpec);
    auto [rawId, revision] = splitSpecification(modelSpec, defaultRevision);
    // The id becomes a path and a URL: refuse anything that would leave the cache.
    auto id = checkedId(rawId);
    if (!id) throw ModelResolutionError::modelNotFound(modelSpec);
    // A snapshot lacking a named file still stands in when that file cannot be fetched.
    auto cached = findCachedModel(*id, true);
    try {
        return downloadModel(*id, revision, filePatterns, progressHandler);
    } catch (const ModelResolutionError&) {
        // A named file could not be fetched: the cached snapshot is still the answer.
        if (cached) return *cached;
        throw;
    }
}

fs::path resolveOrDefault(const std::optional<std::string>& modelSpec, const std::string& defaultModelId,
                          const std::string& defaultRevision, const std::vector<std::string>& filePatterns,
                          const ProgressHandler& progressHandler) {
    // Only an absent spec selects the default model; an empty string is passed on as given.
    return resolve(modelSpec.value_or(defaultModelId), defaultModelId, defaultRevision, filePatterns, progressHandler);
}

// Looks for the commit in two places: the name of a snapshot folder, then the "refs/main" file of
// the plain "models" layout. Nothing is returned when neither yields a 40-digit hash.
std::optional<std::string> getCachedRevision(const std::string& modelId) {
    auto id = checkedId(modelId);
    if (!id) return std::nullopt;
    auto root = getHuggingFaceCacheDirectory();
    for (const auto& entry : entries(root / kit::hub::cacheFolderName(*id) / "snapshots")) {
        std::error_code ec;
        // Stray files are passed over, so they do not use up the single folder that is considered.
        if (!entry.is_directory(ec)) continue;
        auto name = entry.path().filename().string();
        if (isHexRevision(name)) return name;
        break;  // only the first snapshot folder counts
    }
    std::string value;
    try {
        value = readRegularFile(root / "models" / *id / "refs" / "main");
    } catch (const FileReadError&) {
        return std::nullopt;
    }
    // The value is trimmed before the check: a hash followed by a newline has 41 characters and
    // would fail the length test.
    auto first = value.find_first_not_of(" \t\r\n");
    auto last = value.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    value = value.substr(first, last - first + 1);
    return isHexRevision(value) ? std::optional(value) : std::nullopt;
}

std::optional<UpdateInfo> checkForUpdates(const std::string& modelId) {
    UpdateInfo info;
    info.modelId = modelId;
    info.cachedRevision = getCachedRevision(modelId);
    try {
        info.latestRevision = getLatestRevision(modelId);
    } catch (...) {
        // An empty result means the hub gave no answer, which differs from a result whose
        // `hasUpdate` is false.
        return std::nullopt;
    }
    // With nothing cached there is nothing to update, so the flag stays false. `latestRevision` is
    // always set here, since a failed lookup has already returned.
    info.hasUpdate = info.cachedRevision.has_value() && *info.cachedRevision != *info.latestRevision;
    info.checkDate = std::chrono::system_clock::now();
    return info;
}

}  // namespace ModelResolution

}  // namespace zimage
