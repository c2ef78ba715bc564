#pragma once
// The wording rule for texts shown on this platform: the keyboard's command key
// is Ctrl here, the machine is "your computer", its memory is plain memory and
// the file browser is the "File Manager". Every view passes its fixed texts
// through it.

#include <QString>

namespace quorvane::look {

/// "Press ⌘G" → "Press Ctrl+G", "Cmd-Z" → "Ctrl+Z", "your Mac" → "your computer",
/// "Macs" → "computers", "Finder" → "File Manager", "unified memory" → "memory".
/// Other text passes unchanged.
QString platformText(const QString& text);
/// The same for a fixed UTF-8 text written in the code.
QString platformText(const char* text);

}  // namespace quorvane::look
