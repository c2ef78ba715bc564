#pragma once
// The user's settings, kept in one settings file. Every operation is
// synchronous, never throws and opens the file anew, so a value written is read
// back at once by any later call, from any thread. Setters take the value first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane {

struct UserDefaultsClient {
    /// False when absent.
    std::function<bool(const std::string& key)> boolForKey;
    std::function<void(bool value, const std::string& key)> setBool;
    /// Nothing when absent.
    std::function<std::optional<std::string>(const std::string& key)> stringForKey;
    /// Nothing removes the key.
    std::function<void(const std::optional<std::string>& value, const std::string& key)> setString;
    /// 0 when absent.
    std::function<std::int64_t(const std::string& key)> integerForKey;
    std::function<void(std::int64_t value, const std::string& key)> setInteger;
    /// 0 when absent.
    std::function<double(const std::string& key)> doubleForKey;
    std::function<void(double value, const std::string& key)> setDouble;
    std::function<void(const std::string& key)> removeObject;

    /// The application's settings file: "Quorvane/Quorvane.conf" in the user's
    /// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
    static std::filesystem::path standardSettingsFile();

    /// On `standardSettingsFile()`.
    static UserDefaultsClient live();
    /// On the given settings file (tests use a temporary one).
    static UserDefaultsClient live(const std::filesystem::path& settingsFile);
    /// Reads false / nothing / 0; writes nothing.
    static UserDefaultsClient test();
};

}  // namespace quorvane
