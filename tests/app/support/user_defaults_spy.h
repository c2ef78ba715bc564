#pragma once
// User defaults in memory for feature tests: reads answer the stored values, and
// every write and removal is recorded, in call order, in a log that other spies
// of the same test may add their own calls to (so the order across clients shows).
// Safe to call from effects on worker threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dependencies/user_defaults_client.h"

namespace quorvane::testing {

class UserDefaultsSpy {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    /// Stores a value as if written at an earlier launch; not recorded.
    void preset(const std::string& key, Value value) {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
    }

    /// Adds one call to the log: "setBool(true, \"autoSave\")", "initializeIfNeeded()".
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(call));
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    template <class T>
    std::optional<T> value(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }

    /// A client whose operations read and write this spy.
    static UserDefaultsClient client(const std::shared_ptr<UserDefaultsSpy>& spy) {
        return {
            .boolForKey = [spy](const std::string& key) { return spy->value<bool>(key).value_or(false); },
            .setBool =
                [spy](bool value, const std::string& key) {
                    spy->write(key, value, std::string("setBool(") + (value ? "true" : "false") + ", \"" + key + "\")");
                },
            .stringForKey = [spy](const std::string& key) { return spy->value<std::string>(key); },
            .setString =
                [spy](const std::optional<std::string>& value, const std::string& key) {
                    const std::string call =
                        "setString(" + (value ? "\"" + *value + "\"" : "none") + ", \"" + key + "\")";
                    if (value) {
                        spy->write(key, *value, call);
                    } else {
                        spy->remove(key, call);
                    }
                },
            .integerForKey = [spy](const std::string& key) { return spy->value<std::int64_t>(key).value_or(0); },
            .setInteger =
                [spy](std::int64_t value, const std::string& key) {
                    spy->write(key, value, "setInteger(" + std::to_string(value) + ", \"" + key + "\")");
                },
            .doubleForKey = [spy](const std::string& key) { return spy->value<double>(key).value_or(0.0); },
            .setDouble =
                [spy](double value, const std::string& key) {
                    spy->write(key, value, "setDouble(" + std::to_string(value) + ", \"" + key + "\")");
                },
            .removeObject = [spy](const std::string& key) { spy->remove(key, "removeObject(\"" + key + "\")"); },
        };
    }

private:
    void write(const std::string& key, Value value, std::string call) {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
        log_.push_back(std::move(call));
    }

    void remove(const std::string& key, std::string call) {
        std::lock_guard lock(mutex_);
        values_.erase(key);
        log_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
    std::vector<std::string> log_;
};

}  // namespace quorvane::testing
