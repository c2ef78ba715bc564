#pragma once

#include <string>

#include "kit/base/error.h"

namespace kit::hub {

/// What went wrong talking to the model hub.
class HubError : public kit::Error {
public:
    enum class Kind {
        /// The repository needs authorisation (the hub answered 401 or 403).
        authorizationRequired,
        /// The machine has no network: no route to the hub, or its name does not resolve.
        notConnected,
        /// Offline mode is on and the files are not on disk.
        offline,
        /// A file (or revision) the hub does not have; `detail` names it.
        fileNotFound,
        /// The hub answered with another HTTP error status.
        httpStatus,
        /// A file listing named a path outside the repository.
        invalidPath,
        /// Any other transport or file-system failure.
        other,
    };

    HubError(Kind kind, std::string message, int status = 0);

    Kind kind() const { return kind_; }
    int status() const { return status_; }

private:
    Kind kind_;
    int status_;
};

}  // namespace kit::hub
