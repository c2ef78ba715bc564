#pragma once
// Labelled loggers ("quorvane.database", "quorvane.zimage", …) on spdlog, with the
// levels debug, info, warning and error. Messages are plain sentences; format
// values in with fmt::format. Tests read what was logged through `LogCapture`.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace kit::log {

enum class Level { debug, info, warning, error };

const char* levelName(Level level);

class Logger {
public:
    /// A logger with the given label; loggers with the same label share one sink set.
    explicit Logger(std::string label);

    const std::string& label() const { return label_; }

    void debug(const std::string& message) const { write(Level::debug, message); }
    void info(const std::string& message) const { write(Level::info, message); }
    void warning(const std::string& message) const { write(Level::warning, message); }
    void error(const std::string& message) const { write(Level::error, message); }
    void write(Level level, const std::string& message) const;

private:
    std::string label_;
    std::shared_ptr<spdlog::logger> impl_;
};

/// One logged line, as a capture sees it.
struct Entry {
    std::string label;
    Level level;
    std::string message;
};

/// Records every message logged while it lives (from any logger, any thread).
/// Captures nest: each sees what was logged during its own lifetime.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const;
    /// Messages of one label (all labels when empty), optionally of one level only.
    std::vector<std::string> messages(const std::string& label = {}) const;
    std::vector<std::string> messages(const std::string& label, Level level) const;
    /// Whether some message contains `text`.
    bool contains(const std::string& text) const;

    void record(Entry entry);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace kit::log
