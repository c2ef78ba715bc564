#pragma once
// Turns a model spec (a folder on disk, or a hub id "owner/name" with
// an optional ":revision") into a local folder holding a usable snapshot,
// downloading it into the hub cache when no usable copy is there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/support/error.h"
#include "kit/hub/hub_api.h"

namespace zimage {

class ModelResolutionError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, authorizationRequired, networkUnavailable };

    static ModelResolutionError modelNotFound(const std::string& spec);
    static ModelResolutionError downloadFailed(const std::string& modelId, const std::string& underlying);
    static ModelResolutionError authorizationRequired(const std::string& modelId);
    static ModelResolutionError networkUnavailable();

    Kind kind() const { return kind_; }
    /// The spec or repository id the error is about (empty for networkUnavailable).
    const std::string& subject() const { return subject_; }

private:
    ModelResolutionError(Kind kind, std::string subject, std::string description);
    Kind kind_;
    std::string subject_;
};

namespace ModelResolution {

using ProgressHandler = std::function<void(const kit::hub::Progress&)>;

struct UpdateInfo {
    std::string modelId;
    std::optional<std::string> cachedRevision;
    std::optional<std::string> latestRevision;
    bool hasUpdate = false;
    std::chrono::system_clock::time_point checkDate;

    bool operator==(const UpdateInfo&) const = default;
};

/// "*.safetensors", "*.json", "tokenizer/*".
extern const std::vector<std::string> defaultFilePatterns;

/// The folder of a usable model for `modelSpec`. Throws ModelResolutionError.
std::filesystem::path resolve(const std::string& modelSpec, const std::string& defaultModelId,
                              const std::string& defaultRevision,
                              const std::vector<std::string>& filePatterns = defaultFilePatterns,
                              const ProgressHandler& progressHandler = {});
/// The folder `resolve` answers without downloading: an existing local path, or a
/// cached snapshot holding every file the patterns name literally; nothing when
/// `resolve` would download (or fail).
std::optional<std::filesystem::path> resolveWithoutDownload(const std::string& modelSpec,
                                                            const std::string& defaultRevision,
                                                            const std::vector<std::string>& filePatterns);
/// As `resolve`, with `defaultModelId` standing in for an absent spec
/// (a present but empty one is used as it is).
std::filesystem::path resolveOrDefault(const std::optional<std::string>& modelSpec, const std::string& defaultModelId,
                                       const std::string& defaultRevision,
                                       const std::vector<std::string>& filePatterns = defaultFilePatterns,
                                       const ProgressHandler& progressHandler = {});

bool isHuggingFaceModelId(const std::string& text);

/// Whether the hub holds a newer revision than the cached one; nothing when the
/// hub cannot be asked. Never throws.
std::optional<UpdateInfo> checkForUpdates(const std::string& modelId);
/// The cached revision (40 hexadecimal characters) of a model, or nothing.
std::optional<std::string> getCachedRevision(const std::string& modelId);

// Steps of the above, public for the services that share the cache rules.

/// The hub cache root, computed anew on every call from HF_HUB_CACHE / HF_HOME.
std::filesystem::path getHuggingFaceCacheDirectory();
/// A usable cached copy: the direct layout first, then the hub-tool snapshots in listing order.
std::optional<std::filesystem::path> findCachedModel(const std::string& modelId, bool requireWeights = true);
bool isValidModelDirectory(const std::filesystem::path& folder, bool requireWeights = true);
/// Splits "owner/name:revision" into the id and the revision (default when missing).
std::pair<std::string, std::string> splitSpecification(const std::string& spec, const std::string& defaultRevision);

}  // namespace ModelResolution

}  // namespace zimage
