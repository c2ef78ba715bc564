/*
 * Builds the settings client as a set of lambdas over one INI file. Each live lambda keeps its own
 * copy of the path and opens a QSettings for the length of one call, so the lambdas share no
 * object, only the file and Qt's cache for it. Values cross between std::string and QString at
 * this boundary, and the getters turn an absent key into false, nothing or 0.
 */
#include "app/dependencies/user_defaults_client.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>

#include "kit/base/text.h"

namespace quorvane {

namespace {

// QSettings reads a slash in a key as a group separator: "a/b" is kept as b in section [a].
QString qtKey(const std::string& key) { return QString::fromStdString(key); }

/// A settings object on the file: QSettings shares one cache per file within the
/// process, so each call sees every write made before it.
QSettings settingsOn(const std::filesystem::path& file) {
    return QSettings(QString::fromStdString(file.string()), QSettings::IniFormat);
}

/// A stored flag (a file edited by hand may hold any text): see kit::flagIsOn.
bool flagValue(const QVariant& value) {
    // A flag set in this process can come back from the cache still typed as a bool; one parsed
    // from the INI file comes back as text such as "true", so both forms are handled.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    return value.isValid() && kit::flagIsOn(value.toString().toStdString());
}

}  // namespace

std::filesystem::path UserDefaultsClient::standardSettingsFile() {
    auto base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The generic location carries no application name, so the folder is added here.
    return std::filesystem::path(base.toStdString()) / "Quorvane" / "Quorvane.conf";
}

UserDefaultsClient UserDefaultsClient::live() { return live(standardSettingsFile()); }

// The lambdas must capture the path by value: the client outlives this call, and `live()` passes a
// temporary that is gone once its return statement ends.
UserDefaultsClient UserDefaultsClient::live(const std::filesystem::path& settingsFile) {
    return {
        .boolForKey =
            [settingsFile](const std::string& key) {
                return flagValue(settingsOn(settingsFile).value(qtKey(key)));
            },
        .setBool = [settingsFile](bool value,
                                  const std::string& key) { settingsOn(settingsFile).setValue(qtKey(key), value); },
        .stringForKey = [settingsFile](const std::string& key) -> std::optional<std::string> {
            const QVariant value = settingsOn(settingsFile).value(qtKey(key));
            // Tested before the conversion, since toString() makes an invalid value an empty
            // string and an absent key would then look like a stored "".
            if (!value.isValid()) return std::nullopt;
            return value.toString().toStdString();
        },
        .setString =
            [settingsFile](const std::optional<std::string>& value, const std::string& key) {
                QSettings settings = settingsOn(settingsFile);
                if (value) {
                    settings.setValue(qtKey(key), QString::fromStdString(*value));
                } else {
                    // QSettings also removes the keys below this one: removing "a" takes "a/b"
                    // with it.
                    settings.remove(qtKey(key));
                }
            },
        .integerForKey =
            [settingsFile](const std::string& key) {
                // Text from the file is parsed here, "12" giving 12; text that is no number gives
                // 0, just as an absent key does.
                return std::int64_t{settingsOn(settingsFile).value(qtKey(key), 0).toLongLong()};
            },
        .setInteger = [settingsFile](
                          std::int64_t value,
                          const std::string& key) { settingsOn(settingsFile).setValue(qtKey(key), qlonglong{value}); },
        .doubleForKey =
            [settingsFile](const std::string& key) {
                return settingsOn(settingsFile).value(qtKey(key), 0.0).toDouble();
            },
        .setDouble = [settingsFile](double value,
                                    const std::string& key) { settingsOn(settingsFile).setValue(qtKey(key), value); },
        .removeObject = [settingsFile](const std::string& key) { settingsOn(settingsFile).remove(qtKey(key)); },
    };
}

// The lambdas hold no state, so a flag set to true still reads false afterwards.
UserDefaultsClient UserDefaultsClient::test() {
    return {
        .boolForKey = [](const std::string&) { return false; },
        .setBool = [](bool, const std::string&) {},
        .stringForKey = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        .setString = [](const std::optional<std::string>&, const std::string&) {},
        .integerForKey = [](const std::string&) { return std::int64_t{0}; },
        .setInteger = [](std::int64_t, const std::string&) {},
        .doubleForKey = [](const std::string&) { return 0.0; },
        .setDouble = [](double, const std::string&) {},
        .removeObject = [](const std::string&) {},
    };
}

}  // namespace quorvane
