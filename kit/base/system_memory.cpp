#include "kit/base/system_memory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kit {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

/// A whole unsigned decimal number filling `text` (surrounding blanks allowed).
std::optional<std::uint64_t> number(std::string_view text) {
    text = trim(text);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The rest of the line that starts with `key` in a text of "key value" lines.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > key.size() && line.starts_with(key) && (line[key.size()] == ' ' || line[key.size()] == '\t'))
            return line.substr(key.size());
    }
    return std::nullopt;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The tightest room under this process's cgroup limits: its group's and every
/// parent's (cgroup v2, or v1's memory controller).
std::optional<std::uint64_t> cgroupRoomOfProcess() {
    const auto membership = readFile("/proc/self/cgroup");
    std::optional<std::uint64_t> room;
    auto tighten = [&](const std::filesystem::path& folder, const char* limitFile, const char* usageFile) {
        auto r = cgroupRoom(readFile(folder / limitFile), readFile(folder / usageFile), readFile(folder / "memory.stat"));
        if (r) room = room ? std::min(*room, *r) : *r;
    };
    std::istringstream lines(membership);
    for (std::string line; std::getline(lines, line);) {
        // "0::/user.slice/…" (v2) or "7:memory:/…" (v1)
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const auto controllers = line.substr(first + 1, second - first - 1);
        std::filesystem::path group = line.substr(second + 1);
        // v2 has one hierarchy; v1 walks its memory controller's.
        std::filesystem::path root = "/sys/fs/cgroup";
        const char *limitFile = "memory.max", *usageFile = "memory.current";
        if (!controllers.empty()) {
            if (controllers.find("memory") == std::string::npos) continue;
            root /= "memory";
            limitFile = "memory.limit_in_bytes";
            usageFile = "memory.usage_in_bytes";
        }
        // Each parent's limit holds as well.
        for (auto path = group.relative_path();; path = path.parent_path()) {
            tighten(root / path, limitFile, usageFile);
            if (path.empty()) break;
        }
    }
    return room;
}

}  // namespace

std::optional<std::uint64_t> memAvailableFromMeminfo(std::string_view meminfo) {
    // "MemAvailable:   9000000 kB"
    auto rest = field(meminfo, "MemAvailable:");
    if (!rest) return std::nullopt;
    auto text = trim(*rest);
    if (!text.ends_with("kB")) return std::nullopt;
    auto kibibytes = number(text.substr(0, text.size() - 2));
    if (!kibibytes || *kibibytes > UINT64_MAX / 1024) return std::nullopt;
    return *kibibytes * 1024;
}

std::optional<std::uint64_t> cgroupRoom(std::string_view limit, std::string_view usage, std::string_view stat) {
    auto max = number(limit);
    auto current = number(usage);
    if (!max || !current) return std::nullopt;  // "max": no limit
    // cgroup v1 writes "no limit" as the largest page-aligned 64-bit count.
    if (*max >= (std::uint64_t(1) << 62)) return std::nullopt;
    std::uint64_t reclaimable = 0;
    // v1 lists the group's own and, as "total_…", its whole subtree's (what its usage counts).
    auto inactive = field(stat, "total_inactive_file");
    if (!inactive) inactive = field(stat, "inactive_file");
    if (inactive) reclaimable = number(*inactive).value_or(0);
    const auto used = *current - std::min(*current, reclaimable);
    return *max > used ? *max - used : 0;
}

std::uint64_t availableMemory() {
    auto available = memAvailableFromMeminfo(readFile("/proc/meminfo"));
    auto room = cgroupRoomOfProcess();
    if (available && room) return std::min(*available, *room);
    return available.value_or(room.value_or(0));
}

}  // namespace kit
