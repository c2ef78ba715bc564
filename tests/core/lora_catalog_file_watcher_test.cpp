// The catalogue watch, seen from a running process: outside programs (a shell)
// change the file while the service writes its own changes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/lora_catalog_service.h"
#include "kit/log/logger.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::testing::readText;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
namespace fs = std::filesystem;

namespace {

// Longer than every re-arm delay: a report that has not come by then never comes.
constexpr auto kQuiet = 1200ms;
// Upper bound for a wait that should succeed. Waits end as soon as their condition holds, so this
// much time is spent only when something is going wrong.
constexpr auto kPatience = 10s;

// The catalogues the service passed to its change callback.
class Changes {
public:
    // The lambda keeps a pointer to this object, so the object must outlive whatever holds the
    // callback. Reports can arrive on another thread than the test's, hence the lock.
    LoRACatalogService::OnChange callback() {
        return [this](const LoRACatalog& catalog) {
            std::lock_guard lock(mutex_);
            seen_.push_back(catalog);
            changed_.notify_all();
        };
    }
    /// Waits for `count` reports, then for a quiet spell; returns how many came in all.
    std::size_t settle(std::size_t count) {
        // The result of the wait is not checked: on a timeout the returned number is simply below
        // `count` and the caller's comparison fails. With a count of 0 the wait ends at once and
        // only the quiet spell is left, which is how the tests show that nothing was reported.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return seen_.size() >= count; });
        // The lock has to go before the sleep, or a surplus report could not be recorded during
        // the quiet spell. `size()` also takes this mutex, which is not recursive.
        lock.unlock();
        std::this_thread::sleep_for(kQuiet);
        return size();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // Needs at least one report, since `back()` on an empty vector is undefined; callers assert
    // the count first. A copy is returned so that it stays valid after the lock is released.
    LoRACatalog last() {
        std::lock_guard lock(mutex_);
        return seen_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Grows for the whole test and is never cleared, so the counts passed to `settle` are running
    // totals: the second report is awaited with 2, not 1.
    std::vector<LoRACatalog> seen_;
};

// Polls every 10 ms and tests the condition before the first sleep. The steady clock keeps the
// deadline independent of changes to the system time.
bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms))
        if (condition()) return true;
    return false;
}

// `rfind(prefix, 0)` can match at position 0 only, so this is a "starts with" test. The prefix
// "Watching " counts both "Watching file: " and "Watching directory: " messages.
std::size_t countOf(const kit::log::LogCapture& capture, const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& message : capture.messages("quorvane.lora-catalog"))
        if (message.rfind(prefix, 0) == 0) ++count;
    return count;
}

// A failed assertion leaves this function only. The failure is recorded, but the calling test goes
// on with its next line.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

LoRAEntry entry(const std::string& id) {
    LoRAEntry e;
    e.id = id;
    e.name = id;
    e.category = "anime";
    e.filename = id + ".safetensors";
    return e;
}

// Member order matters. The capture and the change list are built before the service and destroyed
// after it, so they are there for whatever it logs or reports, and the folder outlives them all.
struct Watched {
    TempDir folder{"quorvane-watch"};
    fs::path file = folder / "lora-catalog.json";
    // Quoted for use inside shell commands; code that opens the file itself uses `file`.
    std::string path = "'" + file.string() + "'";
    kit::log::LogCapture capture;
    Changes changes;
    LoRACatalogService service;

    explicit Watched(bool withFile = true, LoRACatalogService::Executor mainExecutor = {})
        : service(folder.path(), kit::log::Logger("quorvane.lora-catalog"), std::move(mainExecutor)) {
        // Written before the watch starts, so the watch begins on the file. Without it the service
        // has only the folder to watch.
        if (withFile) writeText(file, LoRACatalog{1, {}, {entry("first")}, {}}.encode());
        service.startWatching(changes.callback());
        // Arming may finish after `startWatching` returns, so its log line is awaited. Tests that
        // count "Watching" messages later rely on starting from exactly one. EXPECT is used
        // because a fatal assertion cannot return from a constructor.
        EXPECT_TRUE(eventually([&] { return countOf(capture, "Watching ") == 1; }));
    }
};

}  // namespace

// The cases differ in what happens to the file itself: `cat >` keeps the same file and truncates
// it first, `mv` puts another file under the name, and `rm` leaves none. Each may raise several
// system events but has to end in a single report.
TEST(LoRACatalogFileWatcherTest, EachOutsideChangeIsReportedOnce) {
    const std::pair<const char*, std::string> cases[] = {
        {"append", "printf ' ' >> FILE"},
        {"rewrite in place", "sed s/first/second/ FILE > FILE.copy && cat FILE.copy > FILE"},
        {"replace by rename", "sed 's/first/second/' FILE > FILE.tmp && mv FILE.tmp FILE"},
        {"delete", "rm FILE"},
    };
    for (const auto& [name, pattern] : cases) {
        SCOPED_TRACE(name);
        Watched watched;
        auto command = pattern;
        // The search restarts from the beginning after each replacement, so it ends only if the
        // inserted path does not contain the word FILE. FILE.tmp and FILE.copy become neighbours
        // of the catalogue in the same folder.
        for (std::size_t at; (at = command.find("FILE")) != std::string::npos;)
            command.replace(at, 4, watched.file.string());
        shell(command);
        EXPECT_EQ(watched.changes.settle(1), 1u);
    }
}

TEST(LoRACatalogFileWatcherTest, OwnWritesAreNotReportedButAnEditRightAfterOneIs) {
    Watched watched;
    watched.service.addLoRA(entry("a"));
    watched.service.addLoRA(entry("b"));
    watched.service.removeLoRA("a");
    EXPECT_EQ(watched.changes.settle(0), 0u);

    // The service's own write and the outside edit come so close together that they could be taken
    // for one change. Ignoring the first must not swallow the second.
    watched.service.addLoRA(entry("c"));
    shell("printf ' ' >> " + watched.path);
    ASSERT_EQ(watched.changes.settle(1), 1u);
    auto reported = watched.changes.last();
    // "first", "b" and "c" remain: "a" was added and removed again above.
    ASSERT_EQ(reported.loras.size(), 3u);
    EXPECT_EQ(reported.loras.back().id, "c");
    EXPECT_EQ(watched.service.getCachedCatalog(), reported);
}

TEST(LoRACatalogFileWatcherTest, AnEditMadeBeforeTheWatchBeganIsReportedNotOverwritten) {
    // The catalogue is read at once, the watch starts later (when the styles are
    // first shown): an edit in between must not be lost to the next change.
    struct Case {
        const char* name;
        std::vector<std::string> atRead;  // empty: no file
        std::vector<std::string> beforeWatch;
        std::size_t reports;
    };
    for (const auto& c : {Case{"unchanged", {"a"}, {"a"}, 0}, Case{"edited", {"a"}, {"a", "b"}, 1},
                          Case{"created", {}, {"a", "b"}, 1}, Case{"deleted", {"a"}, {}, 1}}) {
        SCOPED_TRACE(c.name);
        TempDir folder{"quorvane-watch"};
        auto file = folder / "lora-catalog.json";
        auto write = [&](const std::vector<std::string>& ids) {
            // Removing the file first means each write creates a new one, and an empty list leaves
            // no file at all.
            fs::remove(file);
            if (ids.empty()) return;
            std::vector<LoRAEntry> entries;
            for (const auto& id : ids) entries.push_back(entry(id));
            writeText(file, LoRACatalog{1, {}, entries, {}}.encode());
        };
        Changes changes;
        LoRACatalogService service(folder.path(), kit::log::Logger("quorvane.lora-catalog"));
        write(c.atRead);
        // Loads the catalogue into the service before the edit; the watch then has to notice that
        // the file no longer matches what was read.
        service.getCatalog();
        if (c.beforeWatch != c.atRead) write(c.beforeWatch);
        service.startWatching(changes.callback());
        ASSERT_EQ(changes.settle(c.reports), c.reports);

        service.addLoRA(entry("c"));
        std::vector<std::string> stored;
        for (const auto& e : LoRACatalog::decode(readText(file)).loras) stored.push_back(e.id);
        auto expected = c.beforeWatch;
        expected.push_back("c");
        // With a stale catalogue in memory the "edited" case would store "a" and "c" and lose "b".
        // The right result is "a", "b", "c".
        EXPECT_EQ(stored, expected);
        service.stopWatching();
    }
}

TEST(LoRACatalogFileWatcherTest, DeletionThenCreation) {
    Watched watched;
    // The saved copy lands in the watched folder under another name, so it must not be taken for
    // the catalogue.
    shell("cp " + watched.path + " " + watched.path + ".saved && rm " + watched.path);
    ASSERT_EQ(watched.changes.settle(1), 1u);
    EXPECT_TRUE(watched.changes.last().loras.empty());
    EXPECT_TRUE(watched.capture.contains("Catalog file deleted externally, using empty catalog"));
    EXPECT_TRUE(watched.capture.contains("Watching directory: " + watched.folder.path().string()));

    shell("cp " + watched.path + ".saved " + watched.path);
    ASSERT_EQ(watched.changes.settle(2), 2u);
    EXPECT_EQ(watched.changes.last().loras.size(), 1u);
    EXPECT_TRUE(watched.capture.contains("Catalog file was created"));
    EXPECT_TRUE(watched.capture.contains("Watching file: " + watched.file.string()));
}

// With no file the watch sits on the folder. The unrelated file and the service's own first write
// both change that folder, yet neither may be reported.
TEST(LoRACatalogFileWatcherTest, TheServicesFirstWriteMovesTheWatchToTheFileSilently) {
    Watched watched(false);
    EXPECT_TRUE(watched.capture.contains("Watching directory: " + watched.folder.path().string()));
    writeText(watched.folder / "other.json", "{}");  // another name in the folder
    watched.service.addLoRA(entry("a"));
    EXPECT_TRUE(eventually([&] { return watched.capture.contains("Watching file: " + watched.file.string()); }));
    EXPECT_EQ(watched.changes.settle(0), 0u);
}

TEST(LoRACatalogFileWatcherTest, ReArmsThroughTheMainExecutor) {
    std::mutex mutex;
    std::deque<std::function<void()>> mainTasks;
    auto mainExecutor = [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        mainTasks.push_back(std::move(task));
    };
    auto runMainTasks = [&] {
        // The tasks are taken out under the lock and run without it, so a task that posts another
        // one does not deadlock on the mutex.
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex);
            tasks.swap(mainTasks);
        }
        for (auto& task : tasks) task();
        return tasks.size();
    };
    auto pending = [&] {
        std::lock_guard lock(mutex);
        return mainTasks.size();
    };

    Watched watched(true, mainExecutor);
    shell("printf ' ' >> " + watched.path);
    EXPECT_EQ(watched.changes.settle(1), 1u);
    EXPECT_EQ(pending(), 1u);  // the re-arm waits for the main thread
    // This one message comes from the first arming, which did not wait for the executor, as no
    // main task has run yet.
    EXPECT_EQ(countOf(watched.capture, "Watching file: "), 1u);
    EXPECT_EQ(runMainTasks(), 1u);
    EXPECT_TRUE(eventually([&] { return countOf(watched.capture, "Watching file: ") == 2; }));

    // A re-arm that reaches the main thread after the watch was stopped does nothing.
    shell("printf ' ' >> " + watched.path);
    EXPECT_EQ(watched.changes.settle(2), 2u);
    watched.service.stopWatching();
    // The task posted before the stop is still in the queue and still runs; the count below shows
    // that it arms nothing.
    EXPECT_EQ(runMainTasks(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countOf(watched.capture, "Watching file: "), 2u);
}

TEST(LoRACatalogFileWatcherTest, StoppingWaitsForTheReportInProgress) {
    TempDir folder("quorvane-watch");
    auto file = folder / "lora-catalog.json";
    writeText(file, LoRACatalog{1, {}, {entry("first")}, {}}.encode());
    kit::log::LogCapture capture;
    // A promise can be fulfilled once only, so the test makes a single change to the file.
    std::promise<void> reporting;
    std::atomic<bool> reported = false;
    auto watcher =
        std::make_unique<LoRACatalogFileWatcher>(file, folder.path(), kit::log::Logger("quorvane.lora-catalog"), [&] {
            reporting.set_value();
            std::this_thread::sleep_for(100ms);
            reported = true;
        });
    watcher->start();
    ASSERT_TRUE(eventually([&] { return countOf(capture, "Watching ") == 1; }));
    writeText(file, LoRACatalog{1, {}, {entry("second")}, {}}.encode());
    // Makes sure the callback is already running, and most likely asleep, when the watcher is
    // destroyed.
    ASSERT_EQ(reporting.get_future().wait_for(kPatience), std::future_status::ready);
    // The report then schedules the next arming on the queue that is going away.
    watcher.reset();
    // Would still be false if the destructor had returned during the callback's 100 ms sleep.
    EXPECT_TRUE(reported);
}

// A stress run without expectations of its own: it passes when 40 rounds of edits, stops and
// restarts end without a crash or a hang. The fixed seed repeats the same delays, though thread
// timing still varies.
TEST(LoRACatalogFileWatcherTest, OutsideEditsWhileTheWatchStopsAndStarts) {
    Watched watched;
    std::mt19937 random(25);
    for (int round = 0; round < 40; ++round) {
        writeText(watched.file, LoRACatalog{1, {}, {entry("edit-" + std::to_string(round))}, {}}.encode());
        if (round % 5 == 0) watched.service.addLoRA(entry("own-" + std::to_string(round)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        // Even rounds stop before starting again; odd rounds start on top of a running watch.
        if (round % 2 == 0) watched.service.stopWatching();
        watched.service.startWatching(watched.changes.callback());  // a restart replaces a running watch
    }
    watched.service.stopWatching();
}
