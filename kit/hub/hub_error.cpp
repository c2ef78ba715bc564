#include "kit/hub/hub_error.h"

namespace kit::hub {

// The message is both the description and the detail: hub errors are shown
// inside the callers' own texts ("Failed to download 'x': <message>").
HubError::HubError(Kind kind, std::string message, int status)
    : kit::Error(message, message),
      kind_(kind),
      status_(status) {}

}  // namespace kit::hub
