#include "core/services/lora_catalog_file_watcher.h"

#include <mutex>
#include <system_error>

#include <sys/inotify.h>
#include <unistd.h>

#include "core/utils/file_io.h"
#include "core/utils/serial_queue.h"

namespace quorvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Content written, renamed in or out, deleted; the folder itself deleted or moved.
constexpr std::uint32_t kWatchedEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// How tasks handed to the main executor reach the queue: through this box, which the
// watcher empties before its queue goes, so a late task finds nothing to post to.
struct LoRACatalogFileWatcher::Mailbox {
    std::mutex mutex;
    SerialQueue* queue = nullptr;

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (queue) queue->post(std::move(task));
    }
    void close() {
        std::lock_guard lock(mutex);
        queue = nullptr;
    }
};

LoRACatalogFileWatcher::LoRACatalogFileWatcher(fs::path fileURL, fs::path directoryURL, kit::log::Logger logger,
                                               std::function<void()> onChange, Executor mainExecutor)
    : fileURL_(std::move(fileURL)),
      directoryURL_(std::move(directoryURL)),
      logger_(std::move(logger)),
      onChange_(std::move(onChange)),
      mainExecutor_(mainExecutor ? std::move(mainExecutor) : Executor([](std::function<void()> task) { task(); })),
      mailbox_(std::make_shared<Mailbox>()),
      queue_(std::make_unique<SerialQueue>("quorvane.lora-catalog.watcher")) {
    mailbox_->queue = queue_.get();
}

LoRACatalogFileWatcher::~LoRACatalogFileWatcher() {
    mailbox_->close();
    // Stopped, not destroyed: the task running now may still post to the queue (a
    // re-arm, a check), which must find it in place. Its thread is joined here, so
    // nothing of the watcher is used after this line.
    queue_->stop();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);  // also removes its watches
}

void LoRACatalogFileWatcher::expectState(std::optional<std::string> bytes) {
    std::lock_guard lock(stateMutex_);
    knownState_ = std::move(bytes);
    hasKnownState_ = true;
}

void LoRACatalogFileWatcher::start() {
    queue_->post([this] { arm(); });
}

void LoRACatalogFileWatcher::setInternalWrite(bool isInternalWrite) {
    std::lock_guard lock(stateMutex_);
    if (isInternalWrite)
        ++internalWrites_;
    else if (internalWrites_ > 0)
        --internalWrites_;
}

void LoRACatalogFileWatcher::didWrite(std::string writtenBytes) {
    {
        std::lock_guard lock(stateMutex_);
        knownState_ = std::move(writtenBytes);
        hasKnownState_ = true;
        if (internalWrites_ > 0) --internalWrites_;
    }
    queue_->post([this] {
        // An outside edit that landed while the write was in progress was ignored;
        // it shows here as content that differs from what was written.
        checkForChange();
        // The write created the file: move the watch onto it.
        if (isWatchingDirectory_) scheduleStart(200ms);
    });
}

void LoRACatalogFileWatcher::arm() {
    if (inotifyFd_ < 0) {
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0) {
            logger_.warning("Failed to open for watching: " + fileURL_.string() + " (" +
                            std::system_category().message(errno) + ")");
            return;
        }
        queue_->setReadHandler(inotifyFd_, [this] { readEvents(); });
    }
    std::error_code error;
    bool fileExists = fs::exists(fileURL_, error);
    isWatchingDirectory_ = !fileExists;
    int descriptor = ::inotify_add_watch(inotifyFd_, directoryURL_.c_str(), kWatchedEvents);
    if (descriptor < 0) {
        if (watchDescriptor_ >= 0) ::inotify_rm_watch(inotifyFd_, watchDescriptor_);
        watchDescriptor_ = -1;
        logger_.warning("Failed to open for watching: " + (fileExists ? fileURL_ : directoryURL_).string());
        return;
    }
    // Watching the same folder again gives the same descriptor; a new one means the
    // folder was replaced, and the old watch goes.
    if (watchDescriptor_ >= 0 && watchDescriptor_ != descriptor) ::inotify_rm_watch(inotifyFd_, watchDescriptor_);
    watchDescriptor_ = descriptor;
    bool compareWithKnown;
    {
        std::lock_guard lock(stateMutex_);
        compareWithKnown = hasKnownState_;
        if (!hasKnownState_) {
            knownState_ = currentState();
            hasKnownState_ = true;
        }
    }
    logger_.debug(fileExists ? "Watching file: " + fileURL_.string() : "Watching directory: " + directoryURL_.string());
    // A change made while nothing watched (before the watch, or between a report
    // and this re-arm) raised no event.
    if (compareWithKnown) checkForChange();
}

void LoRACatalogFileWatcher::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool relevant = false;
    for (;;) {
        auto length = ::read(inotifyFd_, buffer, sizeof buffer);
        if (length <= 0) break;  // drained (EAGAIN) or closed
        for (char* at = buffer; at < buffer + length;) {
            auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->wd != watchDescriptor_) continue;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder went away: nothing is watched until the next start.
                if (event->mask & IN_IGNORED) watchDescriptor_ = -1;
                continue;
            }
            if (event->len > 0 && fileURL_.filename() == event->name) relevant = true;
        }
    }
    // Handled behind whatever the service posted before it wrote (its flag), so the
    // service's own write is never mistaken for an outside one.
    if (relevant) queue_->post([this] { handleEvent(); });
}

void LoRACatalogFileWatcher::handleEvent() { checkForChange(); }

void LoRACatalogFileWatcher::checkForChange() {
    bool existedBefore;
    FileState state;
    {
        // Held while the file is read, so the service cannot start a write meanwhile.
        std::lock_guard lock(stateMutex_);
        if (internalWrites_ > 0) return;  // the service is writing: its own change
        state = currentState();
        if (state == knownState_) return;
        existedBefore = knownState_.has_value();
        knownState_ = state;
    }
    if (!state) {
        logger_.debug("Catalog file was deleted");
        onChange_();
        scheduleStart(300ms);
    } else if (!existedBefore) {
        logger_.debug("Catalog file was created");
        onChange_();
        scheduleStart(300ms);
    } else {
        logger_.debug("Detected external change to catalog file");
        onChange_();
        scheduleStart(500ms);
    }
}

void LoRACatalogFileWatcher::scheduleStart(std::chrono::milliseconds delay) {
    queue_->postAfter(delay,
                      [this] { mainExecutor_([mailbox = mailbox_, this] { mailbox->post([this] { arm(); }); }); });
}

LoRACatalogFileWatcher::FileState LoRACatalogFileWatcher::currentState() const {
    std::error_code error;
    if (!fs::exists(fileURL_, error)) return std::nullopt;
    try {
        return readFileBytes(fileURL_);
    } catch (const std::exception&) {
        return std::string();  // present but unreadable: compared as empty
    }
}

}  // namespace quorvane
