#include "kit/hub/hub_api.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kit/base/cancellation.h"
#include "kit/base/regular_file.h"
#include "kit/base/strict_json.h"
#include "kit/hub/hub_error.h"
#include "kit/hub/paths.h"

namespace kit::hub {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

const char* kindFolder(RepoType type) {
    switch (type) {
        case RepoType::models: return "models";
        case RepoType::datasets: return "datasets";
        case RepoType::spaces: return "spaces";
    }
    return "models";
}

/// The URL prefix of a repository's files ("" for models, "datasets/" …).
const char* resolvePrefix(RepoType type) {
    switch (type) {
        case RepoType::models: return "";
        case RepoType::datasets: return "datasets/";
        case RepoType::spaces: return "spaces/";
    }
    return "";
}

void throwForStatus(int status, const std::string& what) {
    if (status >= 200 && status < 300) return;
    if (status == 401 || status == 403)
        throw HubError(HubError::Kind::authorizationRequired, what + " requires authorization", status);
    if (status == 404) throw HubError(HubError::Kind::fileNotFound, what + " not found", status);
    throw HubError(HubError::Kind::httpStatus, what + ": HTTP status " + std::to_string(status), status);
}

std::string uniqueSuffix() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

/// The name every staging folder of `target` starts with.
std::string stagingPrefix(const fs::path& target) {
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".incomplete-";
    return prefix;
}

/// A commit id as a name: the hub's are 40 hexadecimal digits.
bool isCommitName(const std::string& sha) {
    return sha.size() >= 7 && sha.size() <= 64 &&
           std::all_of(sha.begin(), sha.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

/// A download's staging folder beside its target: locked while the download runs,
/// so that no sweep takes it for a leftover (the lock ends with the process, however
/// it ends). Files arrive under a partial name and take their own once whole. When
/// the download is over the folder goes, unless it failed or was stopped with whole
/// files in it: those stay for the next download of the same commit.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(made(std::move(path))), lock_(path_) {}
    ~StagingFolder() {
        std::error_code ignored;
        if (movedIntoPlace_ || !lock_.held() || (!completed_ && holdsFiles())) return;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }
    /// Whether this download holds the folder; another may have taken it first.
    bool held() const { return lock_.held(); }
    void complete() { completed_ = true; }
    /// The folder itself became the target: its name may be another download's now.
    void movedIntoPlace() { movedIntoPlace_ = true; }

private:
    static fs::path made(fs::path path) {
        fs::create_directories(path);
        return path;
    }
    bool holdsFiles() const {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) return true;
        return false;
    }

    fs::path path_;
    kit::WorkLock lock_;  // released after the folder is removed
    bool completed_ = false;
    bool movedIntoPlace_ = false;
};

/// The name a file has in the staging folder while it arrives.
fs::path partialName(const fs::path& destination) {
    std::string name = ".";
    name += destination.filename().string();
    name += ".partial";
    return destination.parent_path() / name;
}

}  // namespace

std::vector<fs::path> abandonedDownloads(const fs::path& target) {
    std::vector<fs::path> found;
    auto prefix = stagingPrefix(target);
    std::error_code ec;
    fs::directory_iterator it(target.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
        std::error_code statusError;
        if (!it->is_directory(statusError) || it->is_symlink(statusError)) continue;
        if (kit::isHeldByWorkLock(it->path()) == false) found.push_back(it->path());  // no download holds it
    }
    std::sort(found.begin(), found.end());
    return found;
}

fs::path hubCacheDirectory() {
    if (auto cache = env("HF_HUB_CACHE"); !cache.empty()) return fs::path(cache);
    if (auto home = env("HF_HOME"); !home.empty()) return fs::path(home) / "hub";
    if (auto home = userHomeDirectory()) return *home / ".cache" / "huggingface" / "hub";
    return fs::temp_directory_path() / "huggingface" / "hub";
}

std::optional<fs::path> userHomeDirectory() {
    if (auto home = env("HOME"); !home.empty()) return fs::path(home);
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir)
        return fs::path(account->pw_dir);
    return std::nullopt;
}

std::string HubApi::defaultEndpoint() {
    auto endpoint = env("HF_ENDPOINT");
    if (endpoint.empty()) return "https://huggingface.co";
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
}

HubApi::HubApi(HubApiOptions options) : options_(std::move(options)) {
    if (options_.endpoint.empty()) options_.endpoint = defaultEndpoint();
    if (!options_.transport) options_.transport = defaultTransport();
}

HubApi HubApi::shared() {
    HubApiOptions options;
    options.downloadBase = hubCacheDirectory();
    return HubApi(options);
}

std::string HubApi::checkedRepoId(const std::string& repoId) const {
    auto safe = safeRelativePath(repoId);
    if (!safe) throw HubError(HubError::Kind::invalidPath, "invalid repository id '" + repoId + "'");
    return *safe;
}

fs::path HubApi::localRepoLocation(const std::string& repoId, RepoType type) const {
    return options_.downloadBase / kindFolder(type) / checkedRepoId(repoId);
}

std::vector<std::string> HubApi::authHeaders() const {
    if (options_.token && !options_.token->empty()) return {"Authorization: Bearer " + *options_.token};
    return {};
}

HubApi::RevisionInfo HubApi::revisionInfo(const std::string& repoId, const std::string& revision, RepoType type) {
    auto id = checkedRepoId(repoId);
    HttpRequest request{options_.endpoint + "/api/" + kindFolder(type) + "/" + urlEncodePath(id) + "/revision/" +
                            urlEncodeSegment(revision),
                        authHeaders()};
    // A listing of the largest repositories is a few megabytes; an answer that goes
    // on past this bound is refused rather than held in memory until none is left.
    constexpr size_t kMaxListingBytes = 64u << 20;
    const std::string unexpected = "unexpected answer from the hub for '" + id + "': ";
    std::string body;
    bool tooLong = false;
    HttpResponse response;
    try {
        response = options_.transport->get(
            request,
            [&](const char* d, size_t n) {
                tooLong = tooLong || body.size() + n > kMaxListingBytes;
                if (!tooLong) body.append(d, n);
                return !tooLong;
            },
            {});
    } catch (const HubError&) {
        if (!tooLong) throw;  // the transfer was stopped here
    }
    if (tooLong) throw HubError(HubError::Kind::other, unexpected + "longer than any listing");
    throwForStatus(response.status, "repository '" + id + "' at revision '" + revision + "'");
    RevisionInfo info;
    if (kit::json::nestsTooDeep(body)) throw HubError(HubError::Kind::other, unexpected + "nested too deeply");
    try {
        auto json = nlohmann::json::parse(body);
        info.sha = json.value("sha", "");
        for (const auto& sibling : json.value("siblings", nlohmann::json::array()))
            info.files.push_back(sibling.at("rfilename").get<std::string>());
    } catch (const nlohmann::json::exception& e) {
        throw HubError(HubError::Kind::other, unexpected + e.what());
    }
    return info;
}

std::vector<FileMetadata> HubApi::getFileMetadata(const std::string& repoId, const std::string& revision,
                                                  const std::string& glob, RepoType type) {
    if (options_.offline.value_or(false)) throw HubError(HubError::Kind::offline, "offline mode is on");
    auto info = revisionInfo(repoId, revision, type);
    std::vector<FileMetadata> out;
    for (const auto& file : info.files)
        if (globMatches(glob, file)) out.push_back({file, info.sha.empty() ? std::nullopt : std::optional(info.sha)});
    return out;
}

fs::path HubApi::snapshot(const std::string& repoId, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressCallback& progress, RepoType type) {
    auto target = localRepoLocation(repoId, type);
    if (options_.offline.value_or(false)) {
        if (fs::exists(target)) return target;
        throw HubError(HubError::Kind::offline, "offline mode is on and '" + repoId + "' is not on disk");
    }

    auto info = revisionInfo(repoId, revision, type);
    std::vector<std::string> selected;
    for (const auto& file : info.files) {
        bool matches = globs.empty();
        for (const auto& g : globs) matches = matches || globMatches(g, file);
        if (!matches) continue;
        auto safe = safeRelativePath(file);
        if (!safe) throw HubError(HubError::Kind::invalidPath, "the hub listed an invalid file name '" + file + "'");
        selected.push_back(*safe);
    }

    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A download of this commit that failed, was stopped or whose process ended
    // midway left its whole files in a folder named by the commit: this one goes on
    // from them. Leftovers of other commits go. A folder held by a download running
    // in another process is left to it, and this one stages apart.
    std::optional<StagingFolder> stagingFolder;
    if (isCommitName(info.sha)) {
        stagingFolder.emplace(target.parent_path() / (stagingPrefix(target) + info.sha));
        if (!stagingFolder->held()) stagingFolder.reset();
    }
    if (!stagingFolder) stagingFolder.emplace(target.parent_path() / (stagingPrefix(target) + uniqueSuffix()));
    for (const auto& leftover : abandonedDownloads(target))
        if (leftover != stagingFolder->path()) fs::remove_all(leftover, ec);
    const auto& staging = stagingFolder->path();

    Progress report;
    report.totalUnitCount = int64_t(selected.size());
    auto started = std::chrono::steady_clock::now();
    int64_t bytesDone = 0;
    auto emit = [&](double partial, int64_t bytesInFlight) {
        if (!progress) return;
        report.fractionCompleted = report.totalUnitCount > 0
                                       ? (double(report.completedUnitCount) + partial) / double(report.totalUnitCount)
                                       : 0;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds > 0) report.estimatedSpeedBytesPerSecond = double(bytesDone + bytesInFlight) / seconds;
        progress(report);
    };

    auto revisionForFiles = info.sha.empty() ? revision : info.sha;
    // A stop requested on the running job's token ends the download between files
    // (the transfer itself ends at its next progress report); nothing partial is
    // ever moved into place.
    const std::stop_token stop = kit::currentStopToken();
    for (const auto& file : selected) {
        kit::checkCancellation(stop);
        auto destination = staging / file;
        if (fs::is_regular_file(destination, ec)) {  // whole from an earlier attempt
            bytesDone += int64_t(fs::file_size(destination, ec));
            ++report.completedUnitCount;
            emit(0.0, 0);
            continue;
        }
        fs::create_directories(destination.parent_path());
        const fs::path partial = partialName(destination);
        std::ofstream out(partial, std::ios::binary);
        if (!out) throw HubError(HubError::Kind::other, "cannot write " + partial.string());
        // A file cut short is not kept: only whole files are taken up again.
        struct PartialFile {
            const fs::path& path;
            ~PartialFile() {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        } partialFile{partial};
        HttpRequest request{options_.endpoint + "/" + resolvePrefix(type) + urlEncodePath(checkedRepoId(repoId)) +
                                "/resolve/" + urlEncodeSegment(revisionForFiles) + "/" + urlEncodePath(file),
                            authHeaders()};
        int64_t received = 0;
        int writeError = 0;
        const auto cannotWrite = [&] {
            return HubError(HubError::Kind::other,
                            writeError == ENOSPC
                                ? "the disk holding " + target.parent_path().string() + " is full"
                                : "cannot write " + partial.string() +
                                      (writeError ? ": " + std::generic_category().message(writeError) : ""));
        };
        HttpResponse response;
        try {
            response = options_.transport->get(
                request,
                [&](const char* d, size_t n) {
                    errno = 0;
                    out.write(d, std::streamsize(n));
                    if (!out) writeError = errno;
                    return bool(out);
                },
                [&](int64_t got, int64_t total) {
                    received = got;
                    // Whole hundredths of the file, as each file counts in 100 parts.
                    double part = total > 0 ? double(int64_t(100.0 * double(got) / double(total))) / 100.0 : 0.0;
                    emit(part, got);
                });
        } catch (const HubError&) {
            if (!out) throw cannotWrite();  // the transfer was stopped here
            throw;
        }
        errno = 0;
        out.close();
        if (!out && !writeError) writeError = errno;
        throwForStatus(response.status, "'" + file + "' of '" + repoId + "'");
        if (!out) throw cannotWrite();
        fs::rename(partial, destination, ec);
        if (ec) throw HubError(HubError::Kind::other, "cannot write " + destination.string() + ": " + ec.message());
        bytesDone += received;
        ++report.completedUnitCount;
        emit(0.0, 0);
    }

    kit::checkCancellation(stop);
    // Every file arrived: record the commit, then move into place.
    if (!info.sha.empty()) {
        auto refName = safeRelativePath(revision);
        if (refName && refName->find('/') == std::string::npos) {
            fs::create_directories(staging / "refs");
            std::ofstream(staging / "refs" / *refName) << info.sha;
        }
    }
    try {
        if (!fs::exists(target)) {
            fs::rename(staging, target);
            stagingFolder->movedIntoPlace();
        } else {
            for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
                auto relative = fs::relative(it->path(), staging);
                if (it->is_directory()) {
                    fs::create_directories(target / relative);
                } else {
                    fs::create_directories((target / relative).parent_path());
                    fs::rename(it->path(), target / relative);
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        throw HubError(HubError::Kind::other, std::string("cannot move the download into place: ") + e.what());
    }
    stagingFolder->complete();
    return target;
}

}  // namespace kit::hub
