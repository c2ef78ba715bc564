#pragma once
// A small client of the model hub's HTTP API: snapshot downloads limited to
// glob patterns, with progress, and file metadata with commit hashes.
//
// Downloads land in <download base>/<kind>/<owner>/<name>/ ("models" for model
// repositories). Files are first written to a temporary folder beside the
// target and moved into place only when every selected file arrived, and the
// downloaded commit is recorded in <target>/refs/<revision>. A download that
// fails, is stopped or is cut short by the end of its process leaves that folder
// with the files that arrived whole; the next snapshot of the same commit fetches
// only the others, and a snapshot of another commit removes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/hub/transport.h"

namespace kit::hub {

enum class RepoType { models, datasets, spaces };

/// Progress of one snapshot: each selected file is one unit of the total.
struct Progress {
    int64_t totalUnitCount = 0;
    int64_t completedUnitCount = 0;
    /// Finished files plus the finished part of the file in flight, over the total.
    double fractionCompleted = 0;
    std::optional<double> estimatedSpeedBytesPerSecond;
};
using ProgressCallback = std::function<void(const Progress&)>;

struct FileMetadata {
    std::string filename;
    std::optional<std::string> commitHash;
};

struct HubApiOptions {
    std::filesystem::path downloadBase;
    /// Sent as a bearer header; never logged nor written to disk.
    std::optional<std::string> token;
    /// Empty: HF_ENDPOINT when set, else the public hub.
    std::string endpoint;
    /// Accepted for callers that ask; downloads always run in the calling thread.
    bool useBackgroundSession = false;
    /// true: never contact the hub; only what is on disk is returned.
    std::optional<bool> offline;
    /// Empty: libcurl.
    std::shared_ptr<Transport> transport;
};

class HubApi {
public:
    explicit HubApi(HubApiOptions options);

    /// A client with default settings: the hub cache of the environment as
    /// download base, no token, the default endpoint.
    static HubApi shared();
    /// HF_ENDPOINT when set and not empty, else "https://huggingface.co".
    static std::string defaultEndpoint();

    const HubApiOptions& options() const { return options_; }

    /// Where a repository's files land: <download base>/<kind>/<repo id>.
    std::filesystem::path localRepoLocation(const std::string& repoId, RepoType type = RepoType::models) const;

    /// Downloads the files of `repoId` at `revision` whose paths match any of
    /// `globs` and returns the local folder. Throws HubError.
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                   const std::vector<std::string>& globs, const ProgressCallback& progress = {},
                                   RepoType type = RepoType::models);

    /// Metadata of the files matching `glob` at `revision`, in the hub's order.
    std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const std::string& revision,
                                              const std::string& glob, RepoType type = RepoType::models);

private:
    struct RevisionInfo {
        std::string sha;
        std::vector<std::string> files;
    };
    RevisionInfo revisionInfo(const std::string& repoId, const std::string& revision, RepoType type);
    std::vector<std::string> authHeaders() const;
    std::string checkedRepoId(const std::string& repoId) const;

    HubApiOptions options_;
};

/// The staging folders beside a repository's folder `target` that downloads left
/// when they failed, were stopped or their process ended midway: those no running
/// download holds. A snapshot goes on from the one of the commit it downloads and
/// removes the others before it starts.
std::vector<std::filesystem::path> abandonedDownloads(const std::filesystem::path& target);

/// The hub cache root: HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub
/// (a variable set to the empty text counts as unset; without HOME, the home folder
/// is the user account's, never the folder the program was started in).
std::filesystem::path hubCacheDirectory();

/// The user's home folder: HOME, else the user account's; nothing when neither is known.
std::optional<std::filesystem::path> userHomeDirectory();

}  // namespace kit::hub
