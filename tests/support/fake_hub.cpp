/*
 * Serves HTTP on a loopback port from a background thread, answering out of repositories held in
 * memory. The constructor binds the socket, learns the port and starts serve(), which takes one
 * connection at a time, hands the request target to respond(), and then sends the reply whole,
 * shortened or stalled. The test thread may change repositories and failure settings while the
 * server runs, so both threads take mutex_ for that state, and stopping_ is atomic. HubEnvironment
 * is separate: it points the process at an endpoint through environment variables.
 */
#include "tests/support/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "kit/hub/transport.h"

namespace quorvane::testing {

namespace {
std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // In "a%2Fb" the digits "2F" become '/' and i moves past them; a '%' with fewer than two
        // characters after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Content-Length states the full body size, so a client can tell that a body serve() shortens is
// incomplete.
std::string reply(int status, const std::string& body, const std::string& type = "application/octet-stream") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
}  // namespace

FakeHub::FakeHub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; getsockname below reads the choice back.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("fake hub: cannot listen");
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses listener_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() {
    stopping_ = true;
    // The thread still polls and accepts on the listener, so it must end before the descriptor is
    // closed.
    thread_.join();
    ::close(listener_);
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::addRepo(const std::string& repoId, const std::string& sha, std::map<std::string, std::string> files) {
    std::lock_guard lock(mutex_);
    repos_[repoId] = {sha, std::move(files)};
}

void FakeHub::failWith(int status) {
    std::lock_guard lock(mutex_);
    failStatus_ = status;
}

void FakeHub::stallFilesAfter(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stallAfter_ = bytes;
}

void FakeHub::cutFileAfter(const std::string& path, std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    if (bytes)
        cutAfter_[path] = *bytes;
    else
        cutAfter_.erase(path);
}

std::vector<std::string> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FakeHub::respond(const std::string& rawPath) {
    std::lock_guard lock(mutex_);
    // Recorded before failStatus_ is looked at and before decoding, so tests also see refused
    // requests, with their percent escapes intact.
    requests_.push_back(rawPath);
    if (failStatus_) return reply(failStatus_, "{\"error\":\"no\"}");
    auto path = urlDecode(rawPath);
    for (const auto& [id, repo] : repos_) {
        auto api = "/api/models/" + id + "/revision/";
        if (path.rfind(api, 0) == 0) {
            nlohmann::json siblings = nlohmann::json::array();
            for (const auto& [name, content] : repo.files) siblings.push_back({{"rfilename", name}});
            return reply(200, nlohmann::json{{"id", id}, {"sha", repo.sha}, {"siblings", siblings}}.dump(),
                         "application/json");
        }
        auto resolve = "/" + id + "/resolve/";
        if (path.rfind(resolve, 0) == 0) {
            // For "/org/name/resolve/main/a/b.txt" the rest is "main/a/b.txt", and cutting at its
            // first slash leaves the file "a/b.txt". The revision is skipped, not compared with
            // repo.sha.
            auto rest = path.substr(resolve.size());
            auto slash = rest.find('/');
            auto file = slash == std::string::npos ? "" : rest.substr(slash + 1);
            auto it = repo.files.find(file);
            if (it != repo.files.end()) return reply(200, it->second);
            return reply(404, "not found");
        }
    }
    // A path that fits no repository gets 401, whereas a missing file in a known one gets 404
    // above.
    return reply(401, "{\"error\":\"Repository not found\"}");
}

void FakeHub::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout brings the loop back to stopping_ even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        auto firstSpace = request.find(' ');
        auto secondSpace = request.find(' ', firstSpace + 1);
        // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4. Without any space the request gets 400 and is not recorded.
        std::string response = firstSpace == std::string::npos
                                   ? reply(400, "")
                                   : respond(request.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        size_t length = response.size();
        std::optional<std::size_t> stall;
        {
            // Locked afresh, since respond() takes the same non-recursive mutex itself and has
            // released it by now.
            std::lock_guard lock(mutex_);
            if (request.find("/resolve/") != std::string::npos) stall = stallAfter_;
        }
        // The limit counts body bytes only: with the blank line at offset 90 and a stall of 10,
        // 104 bytes go out. A shorter response is sent whole.
        if (stall) length = std::min(length, response.find("\r\n\r\n") + 4 + *stall);
        {
            std::lock_guard lock(mutex_);
            // Matches the decoded end of the request line, so a cut applies to that path in any
            // repository or revision. The smaller of stall and cut wins.
            for (const auto& [path, bytes] : cutAfter_)
                if (request.find("/resolve/") != std::string::npos &&
                    urlDecode(request.substr(0, request.find(" HTTP/"))).ends_with("/" + path))
                    length = std::min(length, response.find("\r\n\r\n") + 4 + bytes);
        }
        size_t sent = 0;
        while (sent < length) {
            // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE
            // could end the test process.
            auto n = ::send(client, response.data() + sent, length - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        // A stalled body: nothing more until the client goes away (or the hub stops).
        while (stall && !stopping_) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 50) > 0 && ::recv(client, buffer, sizeof(buffer), 0) <= 0) break;
        }
        ::close(client);
    }
}

// The cache member is built before this body runs, so its folder exists when the variable names
// it, and it is removed only after the destructor body has unset the variable.
HubEnvironment::HubEnvironment(const std::string& endpoint) {
    ::setenv("HF_HUB_CACHE", cache.path().c_str(), 1);
    ::unsetenv("HF_HOME");
    ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
}

HubEnvironment::~HubEnvironment() {
    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("HF_ENDPOINT");
    kit::hub::setDefaultTransportForTesting(nullptr);
}

}  // namespace quorvane::testing
