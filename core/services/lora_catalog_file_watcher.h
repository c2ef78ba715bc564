#pragma once
// Watches the style catalogue file for changes made outside the catalogue service:
// edits, replacement by rename, deletion and creation.
//
// The watch is an inotify watch on the file's folder, filtered by the file's name,
// so it follows whatever file is at the path (editors often save by renaming a new
// file over the old one). A change is reported when the file's content (or its
// presence) differs from what the watcher last knew: the content it saw at the
// first start, the content the service itself last wrote (`didWrite`), or the
// content of the last reported change. The service's own writes are therefore
// never reported, and an outside edit right after one of them always is. When the
// service says what it last read (`expectState`), the watch starts from that instead
// of the first start's content, and each arming checks the file against what is
// known, so an edit made while nothing watched is reported too.
//
// Threads: the watch itself (descriptors, which path is watched) is touched only on
// the watcher's own serial queue "quorvane.lora-catalog.watcher"; what the watcher
// knows of the file and the service's write flag are guarded by a mutex, which a
// check holds while it reads the file, so a check never sees a half-written file
// of the service. `onChange` is called on the queue. After each report the watch re-arms itself through the
// main executor (the application's main thread; by default the task runs at once
// on the watcher's queue).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/log/logger.h"

namespace quorvane {

class SerialQueue;

class LoRACatalogFileWatcher {
public:
    /// Runs a task on the main thread, later; callable from any thread.
    using Executor = std::function<void(std::function<void()>)>;

    /// Only sets the fields; nothing is opened until `start()`.
    LoRACatalogFileWatcher(std::filesystem::path fileURL, std::filesystem::path directoryURL, kit::log::Logger logger,
                           std::function<void()> onChange, Executor mainExecutor = {});
    /// Cancels the watch: waits for the task running on the queue (a report, a
    /// re-arm), drops the others; scheduled re-arms do nothing afterwards. Must not
    /// run on the watcher's own queue (that is, not from `onChange`).
    ~LoRACatalogFileWatcher();
    LoRACatalogFileWatcher(const LoRACatalogFileWatcher&) = delete;
    LoRACatalogFileWatcher& operator=(const LoRACatalogFileWatcher&) = delete;

    /// The content (nothing: no file) the service last read or wrote before the
    /// watch began; call before the first `start()`. The watch then starts from it,
    /// so an outside edit made before the watch is reported once it is armed.
    void expectState(std::optional<std::string> bytes);
    /// Arms (or re-arms) the watch: on the file while it exists, else on the folder.
    void start();
    /// Set (true) by the service just before its own write; while set, events are
    /// ignored. Cleared (false) by the service at once when that write fails.
    void setInternalWrite(bool isInternalWrite);
    /// Called by the service right after a successful write of `writtenBytes`
    /// (ends what `setInternalWrite(true)` began).
    void didWrite(std::string writtenBytes);

private:
    struct Mailbox;
    /// What is at the path: absent, or a file with this content.
    using FileState = std::optional<std::string>;

    void arm();
    void readEvents();
    void handleEvent();
    /// Reports the file's current state when it differs from the known one.
    void checkForChange();
    void scheduleStart(std::chrono::milliseconds delay);
    FileState currentState() const;

    const std::filesystem::path fileURL_;
    const std::filesystem::path directoryURL_;
    const kit::log::Logger logger_;
    const std::function<void()> onChange_;
    const Executor mainExecutor_;

    // Touched only on the queue.
    int inotifyFd_ = -1;
    int watchDescriptor_ = -1;
    bool isWatchingDirectory_ = false;

    // Guarded by `stateMutex_`.
    std::mutex stateMutex_;
    /// Writes of the service begun and not yet ended.
    int internalWrites_ = 0;
    bool hasKnownState_ = false;
    FileState knownState_;

    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quorvane
