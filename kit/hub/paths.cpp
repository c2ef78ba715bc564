/*
 * Checks and rewrites names as plain text, without touching the disk or sharing state. A path that
 * could leave its folder is refused, not repaired.
 */
#include "kit/hub/paths.h"

#include <fnmatch.h>

#include <sstream>

namespace kit::hub {

std::optional<std::string> safeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::string out;
    std::string piece;
    std::istringstream in(path);
    while (std::getline(in, piece, '/')) {
        // Doubled and trailing slashes vanish here: "a//b/" becomes "a/b".
        if (piece.empty()) continue;
        if (piece == "." || piece == "..") return std::nullopt;
        for (unsigned char c : piece)
            if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        if (!out.empty()) out += '/';
        out += piece;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string urlEncodeSegment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up are valid for isalnum and index the hex table
    // correctly: 0xE9 gives "%E9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string urlEncodePath(const std::string& path) {
    std::string out;
    size_t start = 0;
    // The piece after the last slash is encoded before the loop ends, so empty pieces and a
    // trailing slash survive: "a b/" becomes "a%20b/".
    while (true) {
        size_t slash = path.find('/', start);
        out += urlEncodeSegment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

bool globMatches(const std::string& pattern, const std::string& path) {
    // Flags 0 leave out FNM_PATHNAME and FNM_PERIOD, so wildcards match slashes and leading dots
    // too.
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

std::string cacheFolderName(const std::string& repoId) {
    std::string name = "models--";
    for (char c : repoId) {
        if (c == '/')
            name += "--";
        else
            name += c;
    }
    return name;
}

}  // namespace kit::hub
