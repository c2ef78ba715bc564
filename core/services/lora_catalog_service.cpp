/*
 * Serves the style catalogue from memory and keeps it in step with its JSON file. Additions, edits
 * and removals work on a copy of the cached catalogue, write it through `saveToDisk` and replace
 * the cache only once the write has succeeded. Reads fill the cache through `loadFromDisk`, which
 * also notes the bytes it saw and why a file could not be read. Outside edits arrive from the file
 * watcher on the queue `changes_`, where `handleFileChange` reloads the file and then calls the
 * callback. `mutex_` guards the cache, the watcher and the callback, and is not recursive, so code
 * that holds it calls only the bodies that expect it held.
 */
#include "core/services/lora_catalog_service.h"

#include <algorithm>

#include "core/error.h"
#include "core/services/lora_catalog_error.h"
#include "core/utils/app_directories.h"
#include "core/utils/file_io.h"
#include "core/utils/serial_queue.h"
#include "core/utils/text_case.h"
#include "core/utils/text_equality.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogFileName = "lora-catalog.json";
// The category that replaces the old "local" one. A renamed category keeps its place in the list;
// a missing one is inserted at the front.
const LoRACategory kMyStyles{"my-styles", "My Styles"};

/// Entries of a hand-edited file that share an id: each after the first gets a
/// suffix ("-2", "-3", …), so that an edit or a removal reaches only the entry meant
/// (edits go to the first entry of an id, removals take every one).
void separateDuplicateIds(LoRACatalog& catalog, const kit::log::Logger& logger) {
    // `before` limits the search to the first entries: the entry's own index when looking for an
    // earlier twin, the whole list when testing a new id.
    const auto taken = [&](const std::string& id, std::size_t before) {
        for (std::size_t i = 0; i < before; ++i)
            if (textEquals(catalog.loras[i].id, id)) return true;
        return false;
    };
    for (std::size_t i = 1; i < catalog.loras.size(); ++i) {
        LoRAEntry& entry = catalog.loras[i];
        if (!taken(entry.id, i)) continue;
        const std::string base = entry.id;
        std::string id;
        for (int n = 2;; ++n) {
            // The new id is tested against later entries too. With the ids "a", "a", "a-2", the
            // second entry cannot become "a-2" and becomes "a-3", while the third keeps the id it
            // was given in the file. The change is in memory until the next save writes it.
            id = base + "-" + std::to_string(n);
            if (!taken(id, catalog.loras.size())) break;
        }
        logger.warning("Catalog lists the id '" + base + "' more than once; its entry '" + entry.name +
                       "' is now '" + id + "'");
        entry.id = id;
    }
}

// Dates in the file hold whole seconds; the cached catalogue holds the same.
std::chrono::system_clock::time_point now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

bool hasEntry(const LoRACatalog& catalog, std::string_view id) {
    return std::any_of(catalog.loras.begin(), catalog.loras.end(),
                       [&](const LoRAEntry& entry) { return textEquals(entry.id, id); });
}

/// A decoding failure's detail as the user reads it: without the catalogue's own
/// prefix and the JSON parser's error code ("malformed JSON: parse error at line 3, …").
std::string readableReason(std::string detail) {
    constexpr std::string_view prefix = "LoRA catalog: ";
    if (detail.starts_with(prefix)) detail.erase(0, prefix.size());
    const auto code = detail.find("[json.exception.");
    if (code != std::string::npos) {
        const auto end = detail.find("] ", code);
        if (end != std::string::npos) detail.erase(code, end + 2 - code);
    }
    return detail;
}

}  // namespace

LoRACatalogService::LoRACatalogService(kit::log::Logger logger, Executor mainExecutor)
    : LoRACatalogService(applicationDataDirectory(), std::move(logger), std::move(mainExecutor)) {}

LoRACatalogService::LoRACatalogService(const fs::path& supportDirectory, kit::log::Logger logger, Executor mainExecutor)
    : cacheURL_(supportDirectory / kCatalogFileName),
      logger_(std::move(logger)),
      mainExecutor_(std::move(mainExecutor)),
      changes_(std::make_unique<SerialQueue>("quorvane.lora-catalog")) {
    // A crash mid-save leaves the hidden file the save was written to; it is never
    // read (the catalogue is whole under its own name), so it only takes room.
    auto leftover = savingFile(cacheURL_);
    // `fs::remove` returns false without an error when there is no such file, so an ordinary start
    // logs nothing here. A failure is only logged, and construction goes on.
    std::error_code error;
    if (fs::remove(leftover, error))
        logger_.info("Removed an unfinished catalog save: " + leftover.filename().string());
    else if (error)
        logger_.warning("Failed to remove an unfinished catalog save " + leftover.filename().string() + ": " +
                        error.message());
}

LoRACatalogService::~LoRACatalogService() {
    std::unique_ptr<LoRACatalogFileWatcher> watcher;
    {
        // The watcher is taken out under the lock but destroyed after it. A running
        // `handleFileChange` needs `mutex_` to finish, and `stop()` waits for it, so stopping the
        // queue with the lock held would deadlock.
        std::lock_guard lock(mutex_);
        watcher = std::move(fileWatcher_);
        onChange_.reset();
    }
    // The watcher goes before the queue because its reports are posted to `changes_`, which must
    // still be there while the last one finishes.
    watcher.reset();   // no more reports after this
    changes_->stop();  // drops reports not yet handled, waits for the running one
}

void LoRACatalogService::startWatching(OnChange onChange) {
    std::lock_guard lock(mutex_);
    // Held by a shared pointer so that `handleFileChange` can take its own reference under the
    // lock. The callback then stays alive through its call even if the watch is stopped or
    // restarted meanwhile.
    onChange_ = std::make_shared<const OnChange>(std::move(onChange));
    std::error_code ignored;
    // The watch is placed on the folder, so the folder has to exist first. If it cannot be
    // created, the watcher logs that it cannot watch.
    fs::create_directories(cacheURL_.parent_path(), ignored);
    // The watcher's callback only posts and never takes `mutex_`. Destroying a watcher waits for
    // its running task, and that happens with `mutex_` held here and in `stopWatching`, so a
    // callback that needed the lock would deadlock.
    auto watcher = std::make_unique<LoRACatalogFileWatcher>(
        cacheURL_, cacheURL_.parent_path(), logger_, [this] { changes_->post([this] { handleFileChange(); }); },
        mainExecutor_);
    // The watch starts from what this service last read or wrote: an outside edit
    // made since then is reported and reloaded, not overwritten by the next change.
    if (lastSeenOnDisk_) watcher->expectState(*lastSeenOnDisk_);
    fileWatcher_ = std::move(watcher);  // the earlier watch, if any, ends here
    fileWatcher_->start();
    logger_.info("Started watching catalog file for changes");
}

void LoRACatalogService::stopWatching() {
    std::lock_guard lock(mutex_);
    // A report already queued on `changes_` still refreshes the cache afterwards, but finds no
    // callback to call.
    fileWatcher_.reset();
    onChange_.reset();
    logger_.info("Stopped watching catalog file");
}

void LoRACatalogService::handleFileChange() {
    std::shared_ptr<const OnChange> onChange;
    LoRACatalog catalog;
    {
        // The reload and the copies of catalogue and callback are made under one lock, so the
        // callback gets the catalogue exactly as this reload left it.
        std::lock_guard lock(mutex_);
        cachedCatalog_.reset();
        if (auto loaded = loadFromDisk()) {
            cachedCatalog_ = std::move(*loaded);
            logger_.info("Catalog file changed externally, reloaded " + std::to_string(cachedCatalog_->loras.size()) +
                         " LoRAs");
        } else {
            cachedCatalog_ = LoRACatalog::empty();
            // `loadFromDisk` returns nothing both for a missing file and for an unreadable one;
            // `problem_` is set only for the latter and tells them apart.
            logger_.info(problem_ ? "Catalog file changed externally and cannot be read, using empty catalog"
                                  : "Catalog file deleted externally, using empty catalog");
        }
        catalog = *cachedCatalog_;
        onChange = onChange_;
    }
    // Called outside the lock, so the callback may use the service.
    if (onChange && *onChange) (*onChange)(catalog);
}

LoRACatalog LoRACatalogService::getCatalog() {
    std::lock_guard lock(mutex_);
    return getCatalogLocked();
}

LoRACatalog LoRACatalogService::getCatalogLocked() {
    // The cache can be filled before any migration has run, by `initializeIfNeeded` or by an
    // outside change, so a cached catalogue may still need it.
    if (cachedCatalog_) return hasMigrated_ ? *cachedCatalog_ : migrateIfNeeded(*cachedCatalog_);
    auto loaded = loadFromDisk();
    if (!loaded) {
        cachedCatalog_ = LoRACatalog::empty();
        // The migration may write the file, so it is marked as done here. Merely reading the
        // catalogue then neither creates a missing file nor replaces an unreadable one.
        hasMigrated_ = true;
        logger_.debug("No catalog file found, using empty catalog");
        return *cachedCatalog_;
    }
    cachedCatalog_ = *loaded;
    logger_.debug("Loaded catalog from disk: " + std::to_string(loaded->loras.size()) + " LoRAs");
    return migrateIfNeeded(*loaded);
}

// Works on copies and saves only if something changed. Categories "local" and "anime" with an
// entry in "local" become "my-styles" and "anime", with the entry in "my-styles". The catalogue's
// version and date are carried over unchanged.
LoRACatalog LoRACatalogService::migrateIfNeeded(const LoRACatalog& catalog) {
    auto categories = catalog.categories;
    auto loras = catalog.loras;
    bool changed = false;
    auto local = std::find_if(categories.begin(), categories.end(),
                              [](const LoRACategory& category) { return textEquals(category.id, "local"); });
    if (local != categories.end()) {
        *local = kMyStyles;
        changed = true;
    }
    // Runs after the rename, so a category that has just been renamed counts as present and is not
    // inserted a second time.
    if (std::none_of(categories.begin(), categories.end(),
                     [](const LoRACategory& category) { return textEquals(category.id, kMyStyles.id); })) {
        categories.insert(categories.begin(), kMyStyles);
        changed = true;
    }
    for (auto& entry : loras) {
        if (textEquals(entry.category, "local")) {
            entry.category = kMyStyles.id;
            changed = true;
        }
    }
    if (!changed) {
        hasMigrated_ = true;
        return catalog;
    }
    LoRACatalog migrated{catalog.version, catalog.lastUpdated, std::move(loras), std::move(categories)};
    try {
        saveToDisk(migrated);
    } catch (const std::exception& error) {
        // Not rethrown, because callers are often only reading. The migrated catalogue is cached
        // all the same, so the next successful change writes it out.
        logger_.warning("Failed to save migrated catalog: " + kit::describe(error));
    }
    cachedCatalog_ = migrated;
    hasMigrated_ = true;
    logger_.info("Migrated catalog: renamed 'local' to 'my-styles' category");
    return migrated;
}

void LoRACatalogService::initializeIfNeeded() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // `symlink_status` looks at the path itself, so a link whose target is missing counts as an
    // existing file and is not replaced by the built-in catalogue.
    if (fs::exists(fs::symlink_status(cacheURL_, error))) return;
    auto catalog = bundledCatalog();
    catalog.lastUpdated = now();
    try {
        saveToDisk(catalog);
    } catch (const std::exception& failure) {
        // The built-in catalogue is still served from memory after a failed write, and the next
        // successful change tries the disk again.
        logger_.warning("Failed to save initial catalog: " + kit::describe(failure));
    }
    cachedCatalog_ = catalog;
    logger_.info("Created default catalog with " + std::to_string(catalog.loras.size()) + " LoRAs");
}

std::optional<LoRACatalog> LoRACatalogService::getCachedCatalog() {
    std::lock_guard lock(mutex_);
    return cachedCatalog_;
}

LoRACatalog LoRACatalogService::addLoRA(const LoRAEntry& entry) {
    std::lock_guard lock(mutex_);
    auto catalog = getCatalogLocked();
    if (hasEntry(catalog, entry.id)) {
        logger_.warning("LoRA with ID '" + entry.id + "' already exists, updating instead");
        // Calls the locked body, since `updateLoRA` would try to take `mutex_` again.
        return updateLoRALocked(entry);
    }
    appendEntry(catalog, entry);
    catalog.lastUpdated = now();
    commitChange(catalog, "adding LoRA '" + entry.id + "'");
    logger_.info("Added LoRA '" + entry.id + "' to catalog");
    return catalog;
}

LoRACatalog LoRACatalogService::addLoRAs(const std::vector<LoRAEntry>& entries) {
    std::lock_guard lock(mutex_);
    auto catalog = getCatalogLocked();
    // Nothing to add means no write, and the catalogue's date stays as it was.
    if (entries.empty()) return catalog;
    std::size_t updated = 0;
    for (const auto& entry : entries) {
        // The search covers entries appended earlier in this loop, so a repeated id in `entries`
        // replaces its earlier occurrence. Adding "a", "b", "a" to an empty catalogue leaves two
        // entries and is counted as 2 new and 1 known.
        auto found = std::find_if(catalog.loras.begin(), catalog.loras.end(),
                                  [&](const LoRAEntry& existing) { return textEquals(existing.id, entry.id); });
        if (found == catalog.loras.end()) {
            appendEntry(catalog, entry);
        } else {
            *found = entry;
            ++updated;
        }
    }
    catalog.lastUpdated = now();
    const std::string counts =
        std::to_string(entries.size() - updated) + " new and " + std::to_string(updated) + " known LoRAs";
    commitChange(catalog, "adding " + counts);
    logger_.info("Added " + counts + " to catalog");
    return catalog;
}

void LoRACatalogService::appendEntry(LoRACatalog& catalog, const LoRAEntry& entry) {
    // The defaults must come before the entry's own category: once that one is inserted the list
    // is no longer empty, and the defaults would not be added.
    if (catalog.categories.empty()) catalog.categories = LoRACatalog::defaultCategories();
    auto& categories = catalog.categories;
    if (std::none_of(categories.begin(), categories.end(),
                     [&](const LoRACategory& category) { return textEquals(category.id, entry.category); })) {
        // An entry carries only its category's id, so the display name is made from the id, except
        // for "my-styles", which has a fixed name.
        auto name =
            textEquals(entry.category, kMyStyles.id) ? kMyStyles.name : capitalizedWords(entry.category, " \t\n\r-_.");
        categories.insert(categories.begin(), LoRACategory{entry.category, name});
    }
    catalog.loras.push_back(entry);
}

LoRACatalog LoRACatalogService::updateLoRA(const LoRAEntry& entry) {
    std::lock_guard lock(mutex_);
    return updateLoRALocked(entry);
}

LoRACatalog LoRACatalogService::updateLoRALocked(const LoRAEntry& entry) {
    auto catalog = getCatalogLocked();
    auto found = std::find_if(catalog.loras.begin(), catalog.loras.end(),
                              [&](const LoRAEntry& existing) { return textEquals(existing.id, entry.id); });
    // An unknown id is not an error: the catalogue is returned as it is, with no write and no new
    // date.
    if (found == catalog.loras.end()) {
        logger_.warning("LoRA with ID '" + entry.id + "' not found for update");
        return catalog;
    }
    *found = entry;
    catalog.lastUpdated = now();
    commitChange(catalog, "updating LoRA '" + entry.id + "'");
    logger_.info("Updated LoRA '" + entry.id + "' in catalog");
    return catalog;
}

LoRACatalog LoRACatalogService::removeLoRA(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto catalog = getCatalogLocked();
    // Only entries are removed; a category stays in the list even when its last entry goes.
    auto removed = std::erase_if(catalog.loras, [&](const LoRAEntry& entry) { return textEquals(entry.id, id); });
    std::string name(id);
    if (removed == 0) {
        logger_.warning("LoRA with ID '" + name + "' not found for removal");
        return catalog;
    }
    catalog.lastUpdated = now();
    commitChange(catalog, "removing LoRA '" + name + "'");
    logger_.info("Removed LoRA with ID '" + name + "' from catalog");
    return catalog;
}

void LoRACatalogService::commitChange(const LoRACatalog& catalog, const std::string& change) {
    try {
        // The write comes before the cache assignment, so when it throws, later reads still return
        // the catalogue from before the change.
        saveToDisk(catalog);
    } catch (const std::exception& error) {
        logger_.error("Failed to save catalog after " + change + ": " + kit::describe(error));
        throw LoRACatalogError::saveFailed(kit::describe(error));
    }
    cachedCatalog_ = catalog;
}

std::optional<LoRAEntry> LoRACatalogService::findLoRAByHash(std::string_view hash) {
    std::lock_guard lock(mutex_);
    auto catalog = getCatalogLocked();
    // Entries without a file hash are passed over and cannot match, not even an empty `hash`.
    for (const auto& entry : catalog.loras)
        if (entry.fileHash && textEquals(*entry.fileHash, hash)) return entry;
    return std::nullopt;
}

LoRACatalog LoRACatalogService::reloadFromDisk() {
    std::lock_guard lock(mutex_);
    cachedCatalog_.reset();
    // The file may have been replaced by one that still uses "local", so the migration has to look
    // at it again, and may write it.
    hasMigrated_ = false;
    logger_.debug("Reloading catalog from disk");
    return getCatalogLocked();
}

std::optional<std::string> LoRACatalogService::catalogProblem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

std::optional<LoRACatalog> LoRACatalogService::loadFromDisk() {
    std::error_code error;
    // Both records are cleared first, so that neither describes an earlier read if this one fails.
    lastSeenOnDisk_.reset();
    problem_.reset();
    if (!fs::exists(cacheURL_, error)) {
        // The outer optional says whether the disk state is known, the inner one whether there was
        // a file. `emplace()` without arguments therefore records "known to be absent"; if the
        // existence check itself failed, the state stays unknown.
        if (!error) lastSeenOnDisk_.emplace();
        return std::nullopt;
    }
    try {
        auto bytes = readFileBytes(cacheURL_);
        // Recorded before decoding, so the content counts as seen even if it is malformed, and a
        // watch started later does not report that same content as a change.
        lastSeenOnDisk_.emplace(bytes);
        LoRACatalog catalog = LoRACatalog::decode(bytes);
        separateDuplicateIds(catalog, logger_);
        return catalog;
    } catch (const std::exception& failure) {
        logger_.warning("Failed to load catalog from disk: " + kit::describe(failure));
        // The application's own errors carry a detail that can say more than the general
        // description, such as where the JSON is malformed; it is used when it is not empty.
        auto* own = dynamic_cast<const kit::Error*>(&failure);
        if (own && !own->detail().empty()) logger_.debug("Catalog file problem: " + own->detail());
        problem_ = "The styles file \"" + cacheURL_.string() + "\" could not be read (" +
                   readableReason(own && !own->detail().empty() ? own->detail() : kit::describe(failure)) +
                   "), so no styles are listed. Correct it, or make a change here: a copy of the unreadable file "
                   "is then kept beside it.";
        return std::nullopt;
    }
}

void LoRACatalogService::saveToDisk(const LoRACatalog& catalog) {
    // Encoding comes first, so a failure there leaves the folder, the file and the watcher
    // untouched.
    auto bytes = catalog.encode();
    fs::create_directories(cacheURL_.parent_path());
    // Must come before the watcher is flagged: this can throw, and a flag left set would make the
    // watcher ignore later outside edits.
    setUnreadableFileAside();
    if (fileWatcher_) fileWatcher_->setInternalWrite(true);
    try {
        // Renamed over the old file: the watch is on the folder and follows the name,
        // and the write is flagged above, so it is not reported as an outside change.
        writeFileAtomically(cacheURL_, bytes);
    } catch (...) {
        // Takes back the flag for the write that failed; otherwise the watcher would go on
        // treating the service as writing.
        if (fileWatcher_) fileWatcher_->setInternalWrite(false);
        throw;
    }
    lastSeenOnDisk_.emplace(bytes);
    // Ends the flagged write and gives the watcher the new content to compare with, so that only
    // content differing from it is reported.
    if (fileWatcher_) fileWatcher_->didWrite(bytes);
    logger_.debug("Saved catalog to disk");
}

// Decodes the file as it is now instead of relying on the last load, since it may have been edited
// since then. A file that cannot be opened for reading counts as unreadable too.
void LoRACatalogService::setUnreadableFileAside() {
    std::error_code error;
    if (!fs::exists(cacheURL_, error)) return;
    try {
        (void)LoRACatalog::decode(readFileBytes(cacheURL_));
        return;  // readable: the write may replace it
    } catch (const std::exception&) {
    }
    auto folder = cacheURL_.parent_path();
    // Gives "lora-catalog.unreadable.json", or a numbered name when that one is taken, so copies
    // kept earlier are not lost.
    auto aside = folder / uniqueFilename(folder, cacheURL_.stem().string() + ".unreadable", "json");
    // Copied rather than moved, so the original stays under its own name until the new catalogue
    // is renamed over it. With `copy_options::none` an existing target is an error and is not
    // overwritten.
    fs::copy_file(cacheURL_, aside, fs::copy_options::none, error);
    if (error) {
        auto text = "Couldn't keep the unreadable catalog file as \"" + aside.string() + "\": " + error.message();
        // Leaves `saveToDisk` before anything is written, so a file that could not be copied aside
        // stays where it is.
        throw Error(text, text);
    }
    logger_.warning("Kept the unreadable catalog file as " + aside.string());
    // Replaces the message from the failed load and stays until the file is next loaded, so the
    // user can still be told where the old file went.
    problem_ = "The styles file could not be read, so it was kept as \"" + aside.string() +
               "\" and a new one was started.";
}

}  // namespace quorvane
