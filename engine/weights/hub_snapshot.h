#pragma once
// One repository snapshot on the model hub, downloaded (or found) once in its
// own cache folder and remembered; hands out the paths of files inside it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/hub/hub_api.h"

namespace zimage {

struct HubSnapshotOptions {
    std::string repoId;
    std::string revision = "main";
    kit::hub::RepoType repoType = kit::hub::RepoType::models;
    std::vector<std::string> patterns;
    /// Empty: "qwen-image/hub" below the user's caches folder.
    std::optional<std::filesystem::path> cacheDirectory;
    /// Passed only to the hub client; never logged nor stored.
    std::optional<std::string> hfToken;
    bool offline = false;
    bool useBackgroundSession = false;
};

struct HubSnapshotProgress {
    double fractionCompleted = 0;
    int64_t completedUnitCount = 0;
    int64_t totalUnitCount = 0;
    std::optional<double> estimatedSpeedBytesPerSecond;
};

class HubSnapshot {
public:
    using ProgressHandler = std::function<void(const HubSnapshotProgress&)>;

    /// Resolves (and creates) the cache folder; makes a client downloading there
    /// unless one is given. Throws std::filesystem::filesystem_error when the
    /// folder cannot be created.
    explicit HubSnapshot(HubSnapshotOptions options, std::shared_ptr<kit::hub::HubApi> hubApi = nullptr);

    /// The local snapshot folder, downloading it unless a remembered one still exists.
    std::filesystem::path prepare(const ProgressHandler& progressHandler = {});
    /// A file inside the snapshot; throws HubError(fileNotFound) naming `relativePath` when absent.
    std::filesystem::path fileURL(const std::string& relativePath, const ProgressHandler& progressHandler = {});
    /// Forgets the remembered folder; nothing on disk is deleted.
    void invalidateCache();

    const HubSnapshotOptions& options() const { return options_; }
    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

    /// The cache-folder rule: the requested folder, else <caches>/qwen-image/hub,
    /// else <temp>/qwen-image/hub; created with its parents.
    static std::filesystem::path resolveCacheDirectory(const std::optional<std::filesystem::path>& requested);

private:
    HubSnapshotOptions options_;
    std::filesystem::path cacheDirectory_;
    std::shared_ptr<kit::hub::HubApi> hubApi_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> cachedSnapshotURL_;
};

}  // namespace zimage
