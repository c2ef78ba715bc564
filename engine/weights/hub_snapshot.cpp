/*
 * Obtains one repository snapshot through a HubApi client and resolves file paths inside it. The
 * constructor settles the cache folder first, then builds a client over it unless one was passed
 * in. `prepare` returns the remembered folder while it still exists on disk, else asks the client
 * and remembers the answer; `fileURL` goes through `prepare` on each call. The mutex guards only
 * the remembered folder.
 */
#include "engine/weights/hub_snapshot.h"

#include <cstdlib>

#include "kit/hub/hub_api.h"
#include "kit/hub/hub_error.h"
#include "kit/hub/paths.h"

namespace zimage {

namespace fs = std::filesystem;

namespace {
/// The user's caches folder: XDG_CACHE_HOME, else ~/.cache; nothing when neither is known.
std::optional<fs::path> userCachesFolder() {
    // A variable that is set but empty counts as unset.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return fs::path(xdg);
    if (auto home = kit::hub::userHomeDirectory()) return *home / ".cache";
    return std::nullopt;
}
}  // namespace

fs::path HubSnapshot::resolveCacheDirectory(const std::optional<fs::path>& requested) {
    fs::path folder;
    if (requested)
        folder = *requested;
    else if (auto caches = userCachesFolder())
        folder = *caches / "qwen-image" / "hub";
    else
        folder = fs::temp_directory_path() / "qwen-image" / "hub";
    fs::create_directories(folder);
    return folder;
}

HubSnapshot::HubSnapshot(HubSnapshotOptions options, std::shared_ptr<kit::hub::HubApi> hubApi)
    : options_(std::move(options)),
      cacheDirectory_(resolveCacheDirectory(options_.cacheDirectory)),
      hubApi_(std::move(hubApi)) {
    // A client passed in keeps its own settings: the folder, token and offline choice of
    // `options_` are applied only to one made here.
    if (!hubApi_) {
        kit::hub::HubApiOptions clientOptions;
        clientOptions.downloadBase = cacheDirectory_;
        clientOptions.token = options_.hfToken;
        clientOptions.useBackgroundSession = options_.useBackgroundSession;
        if (options_.offline) clientOptions.offline = true;
        hubApi_ = std::make_shared<kit::hub::HubApi>(clientOptions);
    }
}

fs::path HubSnapshot::prepare(const ProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        std::error_code ec;
        // With the error code, a failing check counts as a missing folder and leads to a new
        // snapshot call instead of an exception.
        if (cachedSnapshotURL_ && fs::exists(*cachedSnapshotURL_, ec)) return *cachedSnapshotURL_;
    }
    // The download runs outside the lock, as overlapping calls each await their own.
    auto folder = hubApi_->snapshot(
        options_.repoId, options_.revision, options_.patterns,
        [&](const kit::hub::Progress& p) {
            if (!progressHandler) return;
            HubSnapshotProgress report;
            report.completedUnitCount = p.completedUnitCount;
            report.totalUnitCount = p.totalUnitCount;
            // An unknown total of 0 reports 0.0 instead of dividing by zero; 30 of 120 units give
            // 0.25.
            report.fractionCompleted =
                p.totalUnitCount > 0 ? double(p.completedUnitCount) / double(p.totalUnitCount) : 0.0;
            report.estimatedSpeedBytesPerSecond = p.estimatedSpeedBytesPerSecond;
            progressHandler(report);
        },
        options_.repoType);
    std::lock_guard lock(mutex_);
    // When calls overlap, the last one to finish sets the remembered folder.
    cachedSnapshotURL_ = folder;
    return folder;
}

fs::path HubSnapshot::fileURL(const std::string& relativePath, const ProgressHandler& progressHandler) {
    auto root = prepare(progressHandler);
    auto safe = kit::hub::safeRelativePath(relativePath);
    if (!safe) throw kit::hub::HubError(kit::hub::HubError::Kind::fileNotFound, relativePath);
    auto path = root / *safe;
    // Restores the trailing separator, so "tokenizer/" matches a folder but not a plain file of
    // that name.
    if (!relativePath.empty() && relativePath.back() == '/') path /= "";
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    throw kit::hub::HubError(kit::hub::HubError::Kind::fileNotFound, relativePath);
}

void HubSnapshot::invalidateCache() {
    std::lock_guard lock(mutex_);
    cachedSnapshotURL_.reset();
}

}  // namespace zimage
