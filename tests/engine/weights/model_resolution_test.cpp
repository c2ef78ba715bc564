/*
 * Checks how a model specification becomes a folder on disk: telling hub ids from local paths,
 * splitting off the revision, choosing the cache root, looking in the cache and, when that finds
 * nothing, downloading. Download tests talk to a FakeHub whose endpoint goes to HubEnvironment,
 * which also provides the cache folder; some install their own transport for answers or errors
 * that are easier to make directly. Environment variables, the current folder and the default
 * transport belong to the whole process, so a test that changes one has to restore it before the
 * next test runs.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/weights/hub_snapshot.h"
#include "engine/weights/model_resolution.h"
#include "kit/base/cancellation.h"
#include "kit/hub/hub_api.h"
#include "kit/hub/hub_error.h"
#include "tests/support/fake_hub.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

using namespace zimage;
using quorvane::testing::FakeHub;
using quorvane::testing::FileSizeLimit;
using quorvane::testing::HubEnvironment;
using quorvane::testing::readText;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
namespace fs = std::filesystem;

namespace {

// Both texts have the 40 characters of a Git commit hash and use only hexadecimal digits. Tests
// register shaA first and move the repository to shaB when they need a newer commit.
const std::string shaA(40, 'a');
const std::string shaB = std::string(39, 'b') + "c";

// Of these six files the default patterns select four; README.md and extras/big.bin stay behind.
// The unit count of 4 and the four requests expected further down rest on this, so a file added
// here may change them.
std::map<std::string, std::string> modelFiles() {
    return {
        {"model_index.json", "{}"},     {"transformer/config.json", "{}"}, {"transformer/a.safetensors", "weights-a"},
        {"tokenizer/vocab.json", "{}"}, {"README.md", "readme"},           {"extras/big.bin", "not wanted"}};
}

TEST(ModelResolution, HubIdRules) {
    TempDir dir;
    fs::create_directories(dir / "owner/local");
    auto cwd = fs::current_path();
    // Whether a text names an existing local path depends on the current folder. Inside this one
    // owner/local exists and is therefore no hub id, while owner/name does not exist and is one.
    fs::current_path(dir.path());
    struct Case {
        const char* text;
        bool expected;
    };
    // Empty parts do not count, so owner//name and owner/name/ still have two. A revision and
    // leading colons are ignored. One dot in the owner is accepted (a.b/foo), two are not
    // (a.b.c/foo), and a first part such as models or Cache marks a local folder.
    for (auto c : {Case{"owner/name", true}, Case{"a.b/foo", true}, Case{"owner/name.beta", true},
                   Case{"owner//name", true}, Case{"owner/name/", true}, Case{"owner/name:dev", true},
                   Case{"::owner/name", true}, Case{"models/foo", false}, Case{"Cache/foo", false},
                   Case{"a.b.c/foo", false}, Case{"owner/name/extra", false}, Case{"/abs/path", false},
                   Case{"./owner/name", false}, Case{"../owner/name", false}, Case{":::", false}, Case{"", false},
                   Case{"~/models/x", false}, Case{"owner/local", false}}) {
        EXPECT_EQ(ModelResolution::isHuggingFaceModelId(c.text), c.expected) << c.text;
    }
    // Later tests resolve relative paths and save the current folder themselves, so it goes back
    // to where it was.
    fs::current_path(cwd);
}

TEST(ModelResolution, SpecificationAndRevisionSplitting) {
    struct Case {
        const char* spec;
        const char* id;
        const char* revision;
    };
    // After any leading colons, the first colon ends the id and the rest is the revision, further
    // colons included: owner/name:a:b gives owner/name and a:b. A missing or empty revision
    // becomes the default passed in, here main.
    for (auto c : {Case{"owner/name", "owner/name", "main"}, Case{"owner/name:dev", "owner/name", "dev"},
                   Case{"owner/name:", "owner/name", "main"}, Case{"owner/name:a:b", "owner/name", "a:b"},
                   Case{"::owner/name:v1", "owner/name", "v1"}}) {
        auto [id, revision] = ModelResolution::splitSpecification(c.spec, "main");
        EXPECT_EQ(id, c.id) << c.spec;
        EXPECT_EQ(revision, c.revision) << c.spec;
    }
}

TEST(ModelResolution, CacheRootRule) {
    struct Case {
        const char* hubCache;  // nullptr: unset
        const char* hfHome;
        const char* home;
        std::string expected;
    };
    const char* savedHome = std::getenv("HOME");
    // The text is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed HOME in the loop.
    const std::string home = savedHome ? savedHome : "";
    // Without HOME the account's home folder holds the cache, never the current folder.
    const std::string accountHome = ::getpwuid(::getuid())->pw_dir;
    // The order of precedence is HF_HUB_CACHE as it stands, then HF_HOME with /hub added, then the
    // home folder with /.cache/huggingface/hub. An empty variable counts as unset at each step: an
    // empty HF_HUB_CACHE with HF_HOME=/y gives /y/hub. A relative HF_HUB_CACHE is returned
    // unchanged.
    for (const auto& c :
         {Case{"/x/cache", "/y", "/h", "/x/cache"}, Case{"", "/y", "/h", "/y/hub"}, Case{nullptr, "/y", "/h", "/y/hub"},
          Case{nullptr, "", "/h", "/h/.cache/huggingface/hub"}, Case{"rel/cache", nullptr, "/h", "rel/cache"},
          Case{nullptr, nullptr, nullptr, accountHome + "/.cache/huggingface/hub"},
          Case{nullptr, nullptr, "", accountHome + "/.cache/huggingface/hub"}}) {
        // A null pointer removes the variable and an empty text sets it to nothing; the cases tell
        // the two apart, though the rule treats them alike.
        c.hubCache ? ::setenv("HF_HUB_CACHE", c.hubCache, 1) : ::unsetenv("HF_HUB_CACHE");
        c.hfHome ? ::setenv("HF_HOME", c.hfHome, 1) : ::unsetenv("HF_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(ModelResolution::getHuggingFaceCacheDirectory(), fs::path(c.expected));
    }
    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("HF_HOME");
    // Here savedHome only says whether HOME was set at the start; its value comes from the copy.
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(ModelResolution, FindsBothLayoutsDirectFirstWithoutNetwork) {
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    auto root = env.cache.path();
    auto snapshots = root / "models--owner--name" / "snapshots";
    writeText(snapshots / shaA / "sub" / "w.safetensors", "x");
    // The specification asks for revision other, yet the snapshot of shaA is returned: a usable
    // cached copy is taken without comparing its revision.
    EXPECT_EQ(ModelResolution::resolve("owner/name:other", "", "main"), snapshots / shaA);
    // Upper-case extension does not count; a direct copy wins once usable.
    writeText(root / "models/owner/name/W.SAFETENSORS", "x");
    EXPECT_EQ(ModelResolution::resolve("owner/name", "", "main"), snapshots / shaA);
    // The weights lie one folder down, which is enough to make the direct copy usable.
    writeText(root / "models/owner/name/text_encoder/w.safetensors", "x");
    EXPECT_EQ(ModelResolution::resolve("owner/name", "", "main"), root / "models/owner/name");
    // No repository was registered either, so each resolve above had to be answered from the disk
    // alone.
    EXPECT_TRUE(hub.requests().empty());
    // The direct copy was written by hand without a recorded commit; the hash can only come from
    // the name of the snapshot folder.
    EXPECT_EQ(ModelResolution::getCachedRevision("owner/name"), shaA);
}

TEST(ModelResolution, LocalPathsAndNotFound) {
    HubEnvironment env;
    TempDir dir;
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directories("empty/inner");
    writeText("plain.txt", "x");
    // A local path only has to exist, even as an empty folder or a plain file. The result is
    // absolute and normalized: empty/./inner/.. becomes empty below the current folder.
    EXPECT_EQ(ModelResolution::resolve("empty/./inner/..", "", "main"), dir.path() / "empty");
    EXPECT_EQ(ModelResolution::resolve("plain.txt", "", "main"), dir.path() / "plain.txt");
    // None of these exists locally or has the form of a hub id, so the failure is modelNotFound
    // rather than a failed download, and the message repeats the specification as it was typed.
    for (std::string spec : {"./missing", "/missing/x", "../missing", "~/models/x", ":::", "owner/a/.."}) {
        try {
            ModelResolution::resolve(spec, "", "main");
            ADD_FAILURE() << spec;
        } catch (const ModelResolutionError& e) {
            EXPECT_EQ(e.kind(), ModelResolutionError::Kind::modelNotFound) << spec;
            EXPECT_EQ(e.description(), "Model not found: " + spec);
        }
    }
    // An absent spec falls back to the default; an empty one does not.
    EXPECT_EQ(ModelResolution::resolveOrDefault(std::nullopt, "plain.txt", "main"), dir.path() / "plain.txt");
    // Put back for the same reason as in HubIdRules: the current folder outlives the test.
    fs::current_path(cwd);
}

TEST(ModelResolution, DownloadsSelectedFilesIntoTheDirectLayout) {
    FakeHub hub;
    hub.addRepo("owner/name", shaA, modelFiles());
    HubEnvironment env(hub.endpoint());
    fs::remove_all(env.cache.path());  // the first download creates the cache root
    std::vector<kit::hub::Progress> reports;
    auto folder = ModelResolution::resolve("owner/name", "", "main", ModelResolution::defaultFilePatterns,
                                           [&](const kit::hub::Progress& p) { reports.push_back(p); });
    EXPECT_EQ(folder, env.cache.path() / "models/owner/name");
    EXPECT_TRUE(fs::exists(folder / "transformer/a.safetensors"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer/vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(folder / "extras/big.bin"));
    // Stops the test here if nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    // Units are files, not bytes: the four selected ones out of the six in the listing.
    EXPECT_EQ(reports.back().totalUnitCount, 4);
    EXPECT_EQ(reports.back().completedUnitCount, 4);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
    // Starts at 1 to compare each report with the one before it; equal fractions are allowed, a
    // step back is not.
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);
    // Nothing is left behind from the staging folder.
    for (auto& entry : fs::directory_iterator(env.cache.path() / "models/owner"))
        EXPECT_EQ(entry.path().filename(), "name");

    // The commit was recorded where the update check reads it.
    EXPECT_EQ(ModelResolution::getCachedRevision("owner/name"), shaA);
    auto same = ModelResolution::checkForUpdates("owner/name");
    // The result is optional and is empty when the hub cannot be asked, so it is checked before it
    // is read.
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->hasUpdate);
    // Registering the repository again moves it to shaB on the hub only. The copy on disk keeps
    // its recorded shaA, and that difference is what counts as an update.
    hub.addRepo("owner/name", shaB, modelFiles());
    auto newer = ModelResolution::checkForUpdates("owner/name");
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->hasUpdate);
    EXPECT_EQ(newer->latestRevision, shaB);
    EXPECT_EQ(newer->cachedRevision, shaA);
    // Never downloaded: no cached revision, no update.
    hub.addRepo("owner/fresh", shaB, modelFiles());
    auto fresh = ModelResolution::checkForUpdates("owner/fresh");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->cachedRevision);
    EXPECT_FALSE(fresh->hasUpdate);
}

TEST(ModelResolution, ADownloadCutShortIsClearedByTheNextOne) {
    FakeHub hub;
    hub.addRepo("owner/name", shaA, modelFiles());
    HubEnvironment env(hub.endpoint());
    const auto owner = env.cache.path() / "models/owner";
    // What a download killed midway leaves, and the folder of one still running
    // in another process (it holds its lock).
    writeText(owner / ".name.incomplete-1/transformer/a.safetensors", "weig");
    writeText(owner / ".name.incomplete-2/transformer/a.safetensors", "we");
    // A flock lock belongs to the open file description, not to the process. This descriptor
    // therefore conflicts with one the download opens on the same folder, and the test can play
    // the other process by itself.
    int running = ::open((owner / ".name.incomplete-2").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    std::vector<fs::path> seenDuringDownload;
    // The callback runs while the download is under way and collects each staging folder whose
    // lock is free. For the list to stay empty, the folder ending in 1 must be gone or locked by
    // the first report.
    auto folder = ModelResolution::resolve("owner/name", "", "main", ModelResolution::defaultFilePatterns,
                                           [&](const kit::hub::Progress&) {
                                               for (auto& p : kit::hub::abandonedDownloads(owner / "name"))
                                                   seenDuringDownload.push_back(p);
                                           });
    EXPECT_EQ(readText(folder / "transformer/a.safetensors"), "weights-a");
    EXPECT_TRUE(seenDuringDownload.empty());  // its own staging folder is held too
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(owner)) left.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared;
    // the dot sorts before the letter n.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".name.incomplete-2", "name"}));

    ::close(running);
    // Closing the descriptor released the lock. The same folder, spared until now, is at once
    // listed as abandoned.
    EXPECT_EQ(kit::hub::abandonedDownloads(owner / "name"), (std::vector<fs::path>{owner / ".name.incomplete-2"}));
}

// A connection dropped midway keeps the files that arrived whole; the next
// download of the same commit fetches only the others, and a download of another
// commit starts afresh.
TEST(ModelResolution, ADownloadThatFailsKeepsItsWholeFilesForTheNextOfItsCommit) {
    FakeHub hub;
    hub.addRepo("owner/name", shaA, modelFiles());
    HubEnvironment env(hub.endpoint());
    const auto target = env.cache.path() / "models/owner/name";
    const auto resolve = [] { return ModelResolution::resolve("owner/name", "", "main"); };
    // Returns the repository paths of the files requested since index `from`. The 9 is the length
    // of /resolve/, so the second search finds the slash that ends the revision:
    // /resolve/REV/transformer/config.json yields transformer/config.json. Requests without
    // /resolve/, such as the listing, are skipped.
    const auto fileRequests = [&](std::size_t from) {
        std::vector<std::string> files;
        const auto all = hub.requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (auto at = all[i].find("/resolve/"); at != std::string::npos)
                files.push_back(all[i].substr(all[i].find('/', at + 9) + 1));
        return files;
    };

    // Only 3 of the 9 bytes of weights-a arrive before the connection drops.
    hub.cutFileAfter("transformer/a.safetensors", 3);
    EXPECT_THROW(resolve(), ModelResolutionError);
    // The model folder appears only after a complete download; otherwise the next lookup could
    // take a partial copy for a usable one.
    EXPECT_FALSE(fs::exists(target));
    const auto left = kit::hub::abandonedDownloads(target);
    // The code below indexes left[0], so the test must not go on with an empty list.
    ASSERT_EQ(left.size(), 1u);
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(left[0]))
        if (entry.is_regular_file()) kept.push_back(fs::relative(entry.path(), left[0]).string());
    std::sort(kept.begin(), kept.end());
    // The cut file is absent, and so is transformer/config.json, because the failure ended the
    // download before its turn came.
    EXPECT_EQ(kept, (std::vector<std::string>{"model_index.json", "tokenizer/vocab.json"}));  // no part of a file

    // While another download holds that folder, this one stages apart and leaves it.
    hub.cutFileAfter("transformer/a.safetensors", std::nullopt);
    {
        int other = ::open(left[0].c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        // With the kept folder locked, the download completes in a staging folder of its own.
        EXPECT_EQ(resolve(), target);
        EXPECT_TRUE(fs::exists(left[0] / "model_index.json"));
        ::close(other);
        // Removes the finished copy, or the next resolve would find it in the cache and send no
        // request at all.
        fs::remove_all(target);
    }

    // Remembers how many requests were made so far, so that only those of the next download are
    // counted.
    const std::size_t before = hub.requests().size();
    EXPECT_EQ(resolve(), target);
    // The two files kept from the failed attempt are not requested again; only the cut one and the
    // one never reached are.
    EXPECT_EQ(fileRequests(before), (std::vector<std::string>{"transformer/a.safetensors", "transformer/config.json"}));
    EXPECT_EQ(readText(target / "transformer/a.safetensors"), "weights-a");
    EXPECT_EQ(readText(target / "tokenizer/vocab.json"), "{}");
    // The kept folder has been used up: the download leaves it neither beside the model nor listed
    // as abandoned.
    EXPECT_TRUE(kit::hub::abandonedDownloads(target).empty());

    // Another commit: what a failed download of the first left is not taken up.
    fs::remove_all(target);
    // Leaves another partial folder that belongs to shaA, before the repository moves on to shaB.
    hub.cutFileAfter("transformer/a.safetensors", 3);
    EXPECT_THROW(resolve(), ModelResolutionError);
    hub.addRepo("owner/name", shaB, modelFiles());
    hub.cutFileAfter("transformer/a.safetensors", std::nullopt);
    const std::size_t again = hub.requests().size();
    EXPECT_EQ(resolve(), target);
    // All four files are fetched although two of them lay in the older folder, which avoids a
    // model mixed from two commits.
    EXPECT_EQ(fileRequests(again).size(), 4u);
    EXPECT_TRUE(kit::hub::abandonedDownloads(target).empty());
    EXPECT_EQ(ModelResolution::getCachedRevision("owner/name"), shaB);
}

// Cancel, or quitting, during a download whose transfer has stalled: the download
// ends within a few seconds, not when the whole file has come (or never), and
// leaves neither the model folder nor a partial one behind.
TEST(ModelResolution, AStopRequestedDuringADownloadEndsItAndLeavesNothing) {
    FakeHub hub;
    hub.addRepo("owner/name", shaA, modelFiles());
    hub.stallFilesAfter(0);  // the first file stalls before its first byte
    HubEnvironment env(hub.endpoint());
    std::stop_source stop;
    std::promise<void> receiving;
    std::atomic<bool> signalled{false};
    // Written by the request thread and read here only after join(), which orders the two accesses
    // without a lock.
    std::exception_ptr ended;
    std::thread request([&] {
        // resolve takes no stop token as an argument. The scope makes this one current for the
        // calling thread, so it has to be opened inside the thread that downloads.
        const kit::CurrentStopTokenScope scope(stop.get_token());
        try {
            ModelResolution::resolve("owner/name", "", "main", ModelResolution::defaultFilePatterns,
                                     [&](const kit::hub::Progress&) {
                                         // Progress may be reported many times, but a second
                                         // set_value on a promise throws; the exchange lets only
                                         // the first report through.
                                         if (!signalled.exchange(true)) receiving.set_value();
                                     });
        } catch (...) {
            ended = std::current_exception();
        }
    });
    // Waits for the first progress report, so that the stop hits a running download and not one
    // yet to begin.
    receiving.get_future().wait();
    // Taken before the stop is requested, so the measured time covers the whole reaction, clearing
    // up included.
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    request.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
    ASSERT_TRUE(ended);
    // A stop must surface as CancellationError and not be wrapped into a ModelResolutionError, or
    // callers would take it for a failed download.
    EXPECT_THROW(std::rethrow_exception(ended), kit::CancellationError);
    EXPECT_FALSE(fs::exists(env.cache.path() / "models/owner/name"));
    EXPECT_TRUE(kit::hub::abandonedDownloads(env.cache.path() / "models/owner/name").empty());
    EXPECT_TRUE(fs::is_empty(env.cache.path() / "models/owner"));
}

// Fails each request with the given error before a byte reaches the sink. Throwing error_ throws a
// copy, so one instance can serve several requests.
class FailingTransport : public kit::hub::Transport {
public:
    explicit FailingTransport(kit::hub::HubError error) : error_(std::move(error)) {}
    kit::hub::HttpResponse get(const kit::hub::HttpRequest&, const DataSink&, const ByteProgress&) override {
        throw error_;
    }

private:
    kit::hub::HubError error_;
};

TEST(ModelResolution, DownloadFailuresMapToTheirTexts) {
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    // Runs one download that is expected to fail and returns its text. The messages name
    // owner/name without the revision dev. If resolve succeeds, the result is a text that none of
    // the expectations below accept.
    auto describeFailure = [] {
        try {
            ModelResolution::resolve("owner/name:dev", "", "main");
        } catch (const ModelResolutionError& e) {
            return e.description();
        }
        return std::string("no error");
    };
    // Statuses 401 and 403 share one text, which leaves open whether the model is missing or
    // closed to the caller.
    hub.failWith(401);
    EXPECT_EQ(describeFailure(), "Model 'owner/name' not found or requires authentication");
    hub.failWith(403);
    EXPECT_EQ(describeFailure(), "Model 'owner/name' not found or requires authentication");
    hub.failWith(500);
    // rfind with position 0 looks only at the start of the text, so 0 means it begins with this
    // prefix; what follows is left open.
    EXPECT_EQ(describeFailure().rfind("Failed to download 'owner/name': ", 0), 0u);

    kit::hub::setDefaultTransportForTesting(std::make_shared<FailingTransport>(
        kit::hub::HubError(kit::hub::HubError::Kind::notConnected, "Could not resolve hostname")));
    EXPECT_EQ(describeFailure(), "No internet connection. Please check your network or use a local model path.");
    // The update check does not throw when the network is missing; it returns an empty result.
    EXPECT_FALSE(ModelResolution::checkForUpdates("owner/name"));
    // Passing null brings back the regular transport, which the cases below need because they make
    // real connections.
    kit::hub::setDefaultTransportForTesting(nullptr);

    // A refused connection is a failed download, not a missing network.
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
    EXPECT_EQ(describeFailure(),
              "Failed to download 'owner/name': the server could not be reached (Couldn't connect to server)");

    // A connection lost midway, and a disk that takes no more.
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    // Switches the forced status off again. The file registered next has 10000 bytes, more than
    // both the cut at 100 and the size limit of 4096, so each of the two failures strikes in the
    // middle of it.
    hub.failWith(0);
    hub.addRepo("owner/name", shaA, {{"model_index.json", std::string(10000, 'x')}});
    hub.cutFileAfter("model_index.json", 100);
    EXPECT_NE(describeFailure().find(": the connection was lost before the transfer was complete; try again"),
              std::string::npos);
    hub.cutFileAfter("model_index.json", std::nullopt);
    std::string full;
    {
        // The inner block keeps the limit to the download alone and lifts it before the result is
        // checked.
        const FileSizeLimit limit(4096);
        full = describeFailure();
    }
    // The message ends with the file being written and the system's reason; the name ending in
    // partial shows that data goes to a temporary name first.
    EXPECT_TRUE(full.ends_with("model_index.json.partial: File too large")) << full;
}

/// Answers every request with 200 and `body`.
class AnsweringTransport : public kit::hub::Transport {
public:
    explicit AnsweringTransport(std::string body) : body_(std::move(body)) {}
    kit::hub::HttpResponse get(const kit::hub::HttpRequest&, const DataSink& sink, const ByteProgress&) override {
        sink(body_.data(), body_.size());
        return {.status = 200, .headers = {}};
    }

private:
    std::string body_;
};

TEST(ModelResolution, AListingNestedAMillionDeepIsAFailedDownload) {
    // Copying the parsed answer recursed once per level and overflowed the stack.
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    // The brackets are balanced and the text is valid JSON, so only its depth can be the reason
    // for refusing it.
    kit::hub::setDefaultTransportForTesting(std::make_shared<AnsweringTransport>(
        R"({"sha": "a", "siblings": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}"));
    try {
        ModelResolution::resolve("owner/name:dev", "", "main");
        ADD_FAILURE() << "resolved";
    } catch (const ModelResolutionError& e) {
        EXPECT_NE(e.description().find("nested too deeply"), std::string::npos) << e.description();
    }
    // The transport is shared by the whole process and would otherwise answer the downloads of
    // later tests.
    kit::hub::setDefaultTransportForTesting(nullptr);
}

/// Answers with 200 and a body that never ends, a megabyte at a time, until the
/// sink refuses more.
class EndlessTransport : public kit::hub::Transport {
public:
    kit::hub::HttpResponse get(const kit::hub::HttpRequest&, const DataSink& sink, const ByteProgress&) override {
        // Spaces are legal before a JSON value, so the content gives no reason to stop early; only
        // the length does.
        const std::string chunk(1 << 20, ' ');
        while (sent < (int64_t(4) << 30) && sink(chunk.data(), chunk.size())) sent += int64_t(chunk.size());
        return {.status = 200, .headers = {}};
    }
    // Counts only chunks the sink accepted, summed over all requests to this object. The loop also
    // ends at 4 GiB, so a sink that never refuses makes the test fail rather than run forever.
    int64_t sent = 0;
};

TEST(ModelResolution, AListingThatNeverEndsIsAFailedDownload) {
    // The whole answer was held in memory, however long it went on.
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    // Kept in a variable of its type so that the count can be read after the download has ended.
    auto endless = std::make_shared<EndlessTransport>();
    kit::hub::setDefaultTransportForTesting(endless);
    try {
        ModelResolution::resolve("owner/name:dev", "", "main");
        ADD_FAILURE() << "resolved";
    } catch (const ModelResolutionError& e) {
        EXPECT_NE(e.description().find("longer than any listing"), std::string::npos) << e.description();
    }
    // With chunks of 1 MiB, at most 64 may have been accepted before the refusal.
    EXPECT_LE(endless->sent, int64_t(64) << 20);
    kit::hub::setDefaultTransportForTesting(nullptr);
}

TEST(ModelResolution, ListingThatLeavesTheCacheIsRefused) {
    FakeHub hub;
    auto files = modelFiles();
    // Seen from models/owner/name, two steps up lead to models, so the file would land beside the
    // owner folder. The checks look there and one level higher.
    files["../../escaped.safetensors"] = "evil";
    hub.addRepo("owner/name", shaA, files);
    HubEnvironment env(hub.endpoint());
    EXPECT_THROW(ModelResolution::resolve("owner/name", "", "main"), ModelResolutionError);
    EXPECT_FALSE(fs::exists(env.cache.path() / "escaped.safetensors"));
    EXPECT_FALSE(fs::exists(env.cache.path() / "models/escaped.safetensors"));
    // One bad path refuses the whole model, not just that file.
    EXPECT_FALSE(fs::exists(env.cache.path() / "models/owner/name"));
}

TEST(HubSnapshot, PreparesOnceAndHandsOutFiles) {
    FakeHub hub;
    hub.addRepo("owner/name", shaA, modelFiles());
    HubEnvironment env(hub.endpoint());
    HubSnapshotOptions options;
    options.repoId = "owner/name";
    options.patterns = {"*.json"};
    // Neither of the two folders exists yet; the constructor has to create both.
    options.cacheDirectory = env.cache.path() / "own" / "nested";
    HubSnapshot snapshot(options);
    EXPECT_TRUE(fs::is_directory(*options.cacheDirectory));
    int calls = 0;
    auto first = snapshot.prepare([&](const HubSnapshotProgress&) { ++calls; });
    EXPECT_GT(calls, 0);
    auto requestsAfterFirst = hub.requests().size();
    calls = 0;
    // The second call returns the remembered folder, with no progress report and no request to the
    // hub.
    EXPECT_EQ(snapshot.prepare([&](const HubSnapshotProgress&) { ++calls; }), first);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(hub.requests().size(), requestsAfterFirst);
    // The pattern *.json also selected a file in a subfolder, so its star matches across slashes.
    EXPECT_EQ(snapshot.fileURL("transformer/config.json"), first / "transformer/config.json");
    try {
        // The weights were not selected by the pattern, so they are not on disk; the error carries
        // the bare relative path.
        snapshot.fileURL("transformer/a.safetensors");
        ADD_FAILURE();
    } catch (const kit::hub::HubError& e) {
        EXPECT_EQ(e.kind(), kit::hub::HubError::Kind::fileNotFound);
        EXPECT_EQ(e.description(), "transformer/a.safetensors");
    }
    // Forgets the remembered result, so the next prepare has to ask the hub again.
    snapshot.invalidateCache();
    snapshot.prepare();
    EXPECT_GT(hub.requests().size(), requestsAfterFirst);

    ::setenv("XDG_CACHE_HOME", (env.cache.path() / "xdg").c_str(), 1);
    // Without an explicit folder the location comes from XDG_CACHE_HOME, and the call also creates
    // it.
    EXPECT_EQ(HubSnapshot::resolveCacheDirectory(std::nullopt), env.cache.path() / "xdg/qwen-image/hub");
    EXPECT_TRUE(fs::is_directory(env.cache.path() / "xdg/qwen-image/hub"));
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
