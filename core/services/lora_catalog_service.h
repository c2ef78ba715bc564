#pragma once
// The style catalogue file "lora-catalog.json" in the application data folder: the
// catalogue in memory after the first read, the migration of the old "local"
// category, the built-in catalogue, additions, edits and removals (each rewrites
// the whole file: a new file is written beside it and renamed over it, so a crash
// mid-save leaves the previous catalogue, never a truncated one), lookup by file
// hash, and the watch on the file.
//
// Operations run one at a time. Read failures are logged and the service carries on
// (an unreadable file reads as an empty catalogue); a change that cannot be written
// is refused with `LoRACatalogError::saveFailed`, and the catalogue stays as it is on
// disk, so nothing looks saved that the next start would not find. A catalogue file that exists but cannot be read is
// copied aside ("lora-catalog.unreadable.json", "-1", …) before the service's next
// write replaces it, so a hand-edited file with a mistake is never lost; when it
// cannot be copied aside, it is not overwritten.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/lora_catalog.h"
#include "core/services/lora_catalog_file_watcher.h"
#include "kit/log/logger.h"

namespace quorvane {

class SerialQueue;

class LoRACatalogService {
public:
    using OnChange = std::function<void(const LoRACatalog&)>;
    using Executor = LoRACatalogFileWatcher::Executor;

    /// The catalogue in the application data folder. `mainExecutor` is where the file
    /// watch re-arms itself (the application's main thread); by default at once on
    /// the watch's own queue. The constructors only delete the hidden file a save cut
    /// short by a crash left behind (".lora-catalog.json.saving"); they create nothing.
    explicit LoRACatalogService(kit::log::Logger logger, Executor mainExecutor = {});
    LoRACatalogService(const std::filesystem::path& supportDirectory, kit::log::Logger logger,
                       Executor mainExecutor = {});
    ~LoRACatalogService();
    LoRACatalogService(const LoRACatalogService&) = delete;
    LoRACatalogService& operator=(const LoRACatalogService&) = delete;

    /// Starts (or restarts) the watch on the file; `onChange` receives the catalogue
    /// after each outside change, on the service's own thread (not the main thread).
    /// It may call the service, but must not destroy it.
    void startWatching(OnChange onChange);
    /// Stops the watch and drops the callback.
    void stopWatching();

    LoRACatalog getCatalog();
    /// Writes the built-in catalogue when no catalogue file exists.
    void initializeIfNeeded();
    /// The cache as it stands; no disk access.
    std::optional<LoRACatalog> getCachedCatalog();
    /// Appends the entry (an existing id becomes an update), adding its category when missing.
    /// These three throw `LoRACatalogError::saveFailed` when the changed catalogue
    /// cannot be written, and then change nothing.
    LoRACatalog addLoRA(const LoRAEntry& entry);
    /// Adds each entry as `addLoRA` does, in order, and writes the catalogue once:
    /// all of them are kept, or none.
    LoRACatalog addLoRAs(const std::vector<LoRAEntry>& entries);
    /// Replaces the entry with the same id in place; unchanged when there is none.
    LoRACatalog updateLoRA(const LoRAEntry& entry);
    /// Removes every entry with that id; unchanged when there is none.
    LoRACatalog removeLoRA(std::string_view id);
    /// The first entry whose file hash equals `hash` (case-sensitive).
    std::optional<LoRAEntry> findLoRAByHash(std::string_view hash);
    /// Forgets the cache and reads the file again.
    LoRACatalog reloadFromDisk();
    /// What the user should know of the catalogue file, in plain words: it could
    /// not be read when last loaded (so no styles are listed), or it was kept aside
    /// for that reason when a change started a new one. Nothing once it reads well.
    std::optional<std::string> catalogProblem();

    static LoRACatalog bundledCatalog() { return LoRACatalog::bundled(); }

    const std::filesystem::path& cacheURL() const { return cacheURL_; }

private:
    // The operations' bodies, run with the mutex held.
    LoRACatalog getCatalogLocked();
    LoRACatalog updateLoRALocked(const LoRAEntry& entry);
    /// Appends the entry, adding its category (and the default ones when there are none).
    static void appendEntry(LoRACatalog& catalog, const LoRAEntry& entry);
    LoRACatalog migrateIfNeeded(const LoRACatalog& catalog);
    void handleFileChange();
    std::optional<LoRACatalog> loadFromDisk();
    void saveToDisk(const LoRACatalog& catalog);
    /// Writes a changed catalogue and caches it; a failed write is logged, naming
    /// `change`, and thrown as `LoRACatalogError::saveFailed`, the cache unchanged.
    void commitChange(const LoRACatalog& catalog, const std::string& change);
    void setUnreadableFileAside();

    const std::filesystem::path cacheURL_;
    const kit::log::Logger logger_;
    const Executor mainExecutor_;

    std::mutex mutex_;
    std::optional<LoRACatalog> cachedCatalog_;
    bool hasMigrated_ = false;
    /// The file at `cacheURL_` failed to read; it goes aside before the next write.
    bool fileIsUnreadable_ = false;
    /// The content (nothing: no file) last read from or written to `cacheURL_`;
    /// unset until the file was first read, and after a read that failed.
    std::optional<std::optional<std::string>> lastSeenOnDisk_;
    std::optional<std::string> problem_;
    std::unique_ptr<LoRACatalogFileWatcher> fileWatcher_;
    std::shared_ptr<const OnChange> onChange_;
    /// Runs `handleFileChange` for each change the watch reports.
    std::unique_ptr<SerialQueue> changes_;
};

}  // namespace quorvane
