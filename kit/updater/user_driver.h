#pragma once
// How the updater speaks to the user. Replaceable so that tests can read what
// would have been shown.

#include <functional>
#include <string>

namespace kit::updater {

struct UserDriver {
    /// Shows an informational notice without blocking; calls `dismissed` once the
    /// user has closed it. Main thread only.
    std::function<void(const std::string& text, std::function<void()> dismissed)> showNotice;

    /// Notices in a window-modal message box over the active window.
    static UserDriver standard();
};

}  // namespace kit::updater
