#pragma once
// Handing a folder or a web address to the desktop: the file manager, the browser.

#include <functional>

#include <QUrl>

class QMessageBox;

namespace quorvane {

/// Opens `url` with the desktop's application for it, on the main thread. Where
/// the desktop has none (`open` answers false), an alert over the active window
/// says so and shows the folder or address, selectable, so it can be opened by
/// hand. `open` is the desktop's opener; tests give another.
void openExternally(const QUrl& url, const std::function<bool(const QUrl&)>& open = {});

/// The alert shown by the last failed `openExternally`, while it is open.
QMessageBox* openFailureAlert();

}  // namespace quorvane
