/*
 * Sends each message to an spdlog logger and then to every live capture. A capture enters its
 * address in a shared list when constructed and takes it out when destroyed, both under the mutex
 * that write holds while it walks the list, so no capture can disappear midway. Locks nest in one
 * order: the list's mutex, then the capture's own. Captures receive messages of every level, even
 * those spdlog filters out.
 */
#include "kit/log/logger.h"

#include <algorithm>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kit::log {

namespace {

// Built on first use, so loggers used during static initialisation find it ready.
std::mutex& capturesMutex() {
    static std::mutex m;
    return m;
}

std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> list;
    return list;
}

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> loggerFor(const std::string& label) {
    static std::mutex m;
    // Makes lookup and creation one step: spdlog throws when a name is registered twice.
    std::lock_guard lock(m);
    if (auto existing = spdlog::get(label)) return existing;
    auto created = spdlog::stderr_color_mt(label);
    // Log level follows SPDLOG_LEVEL when set (for example "debug"), else info.
    created->set_level(spdlog::get_level());
    return created;
}

struct LevelFromEnvironment {
    LevelFromEnvironment() {
        if (const char* env = std::getenv("SPDLOG_LEVEL")) spdlog::set_level(spdlog::level::from_str(env));
    }
};
const LevelFromEnvironment levelFromEnvironment;

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    return "info";
}

// label_ is declared before impl_, so it is already filled when loggerFor reads it.
Logger::Logger(std::string label) : label_(std::move(label)), impl_(loggerFor(label_)) {}

void Logger::write(Level level, const std::string& message) const {
    // The message goes in as an argument, so braces in it are not parsed as a format.
    impl_->log(toSpd(level), "{}", message);
    std::lock_guard lock(capturesMutex());
    for (auto* capture : captures()) capture->record({label_, level, message});
}

LogCapture::LogCapture() {
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(capturesMutex());
    auto& list = captures();
    // Removal goes by address, so captures may end in any order.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void LogCapture::record(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<Entry> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::messages(const std::string& label) const {
    std::vector<std::string> out;
    // Filters a copy, so the capture's mutex is free again during the loop.
    for (const auto& e : entries())
        if (label.empty() || e.label == label) out.push_back(e.message);
    return out;
}

std::vector<std::string> LogCapture::messages(const std::string& label, Level level) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
        if ((label.empty() || e.label == label) && e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& e : entries())
        if (e.message.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace kit::log
