#pragma once
// A model hub served on 127.0.0.1 by the test itself: the revision API and
// file downloads of a few repositories, with every request recorded.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorvane::testing {

class FakeHub {
public:
    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    /// "http://127.0.0.1:<port>".
    std::string endpoint() const;

    /// A model repository at commit `sha` with the given files (path → content).
    void addRepo(const std::string& repoId, const std::string& sha, std::map<std::string, std::string> files);
    /// Answers every request with this HTTP status (0: serve normally).
    void failWith(int status);
    /// Sends only the first `bytes` of every file's body, then holds the connection
    /// open without sending more until the client hangs up (a stalled download).
    void stallFilesAfter(std::size_t bytes);
    /// Sends only the first `bytes` of the file `path`'s body, then closes the
    /// connection (a connection dropped midway); `std::nullopt` sends it whole again.
    void cutFileAfter(const std::string& path, std::optional<std::size_t> bytes);
    /// Request paths received so far, in order.
    std::vector<std::string> requests() const;

private:
    struct Repo {
        std::string sha;
        std::map<std::string, std::string> files;
    };
    void serve();
    std::string respond(const std::string& path);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Repo> repos_;
    std::vector<std::string> requests_;
    int failStatus_ = 0;
    std::optional<std::size_t> stallAfter_;
    std::map<std::string, std::size_t> cutAfter_;
};

/// Points the hub cache (HF_HUB_CACHE, a fresh folder) and the hub endpoint
/// (HF_ENDPOINT) at test-owned places while it lives; unsets them and the hub
/// client's test transport afterwards.
class HubEnvironment {
public:
    explicit HubEnvironment(const std::string& endpoint = "http://127.0.0.1:9");
    ~HubEnvironment();
    HubEnvironment(const HubEnvironment&) = delete;
    HubEnvironment& operator=(const HubEnvironment&) = delete;

    TempDir cache;
};

}  // namespace quorvane::testing
