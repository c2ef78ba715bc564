// The settings reducer driven through a TestStore: stored settings and resets,
// gallery and model-cache storage, model and application updates, styles.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/settings/settings_feature.h"
#include "core/services/local_lora_storage_service.h"
#include "core/services/lora_catalog_service.h"
#include "kit/log/logger.h"
#include "kit/store/test_store.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
using F = SettingsFeature;
using State = F::State;
using Action = F::Action;
using Store = kit::store::TestStore<State, Action>;
using namespace std::chrono_literals;

namespace {

// Expected states compare dates exactly, so the clock has to stand still. Dates that come from the
// updater are set an hour or five minutes earlier than this, which shows which of the two sources
// a field was filled from.
const F::Date kNow = F::Date(std::chrono::seconds(1'700'000'000));

/// User defaults in memory, with a log of every write and removal (and of the
/// update framework's calls, so their order with the writes shows).
struct Spy {
    // The variant remembers the type a value was stored under. Tests fill the map directly to play
    // an existing settings file and read it back after the reducer has run.
    std::map<std::string, std::variant<bool, std::int64_t, std::string>> values;
    std::vector<std::string> log;
    bool automaticChecks = false;
    std::optional<F::Date> lastCheck;
    // Raised under `mutex` but read by the tests without it, so a test reads it after `finish()`
    // or after the store has gone out of scope.
    int manualChecks = 0;
    std::mutex mutex;  // the manual check runs in an effect

    // A missing key and a key holding another type both give an empty result. With a bool under
    // `autoSave`, `get<std::int64_t>("autoSave")` is empty and the caller's `value_or` decides.
    template <class T>
    std::optional<T> get(const std::string& key) {
        auto it = values.find(key);
        if (it == values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
};

// Starts from the stock test client and replaces the calls that read, write or remove. Each lambda
// holds the shared pointer, so the spy lives as long as any client copy. An absent number reads as
// 0 and an absent switch as false, so the reducer cannot tell a stored 0 from nothing; the "width
// 0" case below rests on this.
UserDefaultsClient spyDefaults(const std::shared_ptr<Spy>& spy) {
    UserDefaultsClient client = UserDefaultsClient::test();
    client.boolForKey = [spy](const std::string& key) { return spy->get<bool>(key).value_or(false); };
    client.integerForKey = [spy](const std::string& key) { return spy->get<std::int64_t>(key).value_or(0); };
    client.stringForKey = [spy](const std::string& key) { return spy->get<std::string>(key); };
    client.setBool = [spy](bool value, const std::string& key) {
        spy->values[key] = value;
        spy->log.push_back("setBool " + key + " " + (value ? "true" : "false"));
    };
    client.setInteger = [spy](std::int64_t value, const std::string& key) {
        spy->values[key] = value;
        spy->log.push_back("setInteger " + key + " " + std::to_string(value));
    };
    // The text is logged in quotes so that an empty string stays visible: writing "" to
    // `controlNetRepoFull` logs `setString controlNetRepoFull ""`.
    client.setString = [spy](const std::optional<std::string>& value, const std::string& key) {
        if (value) spy->values[key] = *value;
        spy->log.push_back("setString " + key + " \"" + value.value_or("(none)") + "\"");
    };
    // The removal is logged whether or not the key was stored. The reset test relies on this: it
    // expects nine removals although just two of those keys, `defaultModel` and `autoSave`, were
    // put in beforehand.
    client.removeObject = [spy](const std::string& key) {
        spy->values.erase(key);
        spy->log.push_back("remove " + key);
    };
    return client;
}

// The flag set through this client is the one read back from it, so a later reload of the update
// settings sees the switch. It is held apart from the stored values: removing the key
// `automaticAppUpdatesEnabled` does not change it.
SparkleClient spySparkle(const std::shared_ptr<Spy>& spy) {
    SparkleClient client = SparkleClient::test();
    client.automaticallyChecksForUpdates = [spy] { return spy->automaticChecks; };
    client.lastUpdateCheckDate = [spy] { return spy->lastCheck; };
    client.setAutomaticallyChecksForUpdates = [spy](bool value) {
        spy->automaticChecks = value;
        spy->log.push_back(std::string("updater automatic ") + (value ? "true" : "false"));
    };
    client.startUpdater = [spy] { spy->log.push_back("updater start"); };
    // Counts the call and leaves `lastCheck` alone, so a test that wants the updater to have
    // recorded a check sets the date itself.
    client.checkForUpdates = [spy] {
        std::lock_guard lock(spy->mutex);
        ++spy->manualChecks;
    };
    return client;
}

/// The feature with spying user defaults and updater and a fixed wall clock.
struct Settings {
    // The clients built in the constructor share this pointer, so a test can change stored values
    // or the updater's date even after the store exists, and the reducer sees the change on its
    // next call.
    std::shared_ptr<Spy> spy = std::make_shared<Spy>();
    F feature;

    Settings() {
        feature.dependencies.userDefaults = spyDefaults(spy);
        feature.dependencies.sparkleClient = spySparkle(spy);
        feature.dependencies.now = [] { return kNow; };
    }
    // Override further dependencies on `feature` before calling this. Each call makes a separate
    // store with its own state, while the spy and its log stay common to the stores of one
    // `Settings`.
    Store store(State initial = State()) const { return Store(std::move(initial), kit::store::reducerOf(feature)); }
};

/// Waits (off the store's main queue) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    // Polls once a millisecond for up to two seconds. The steady clock keeps the deadline right
    // even if the system time is adjusted during a run.
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// Builds the same entry for the same arguments, so tests can call it again wherever they need an
// equal value. `entry("x")` gets the name "Name of x", the file "x.safetensors" and no local path;
// `entry("one", "a.safetensors")` has "a.safetensors" as both file and local path.
LoRAEntry entry(std::string id, std::optional<std::string> localPath = std::nullopt) {
    LoRAEntry e;
    e.id = std::move(id);
    e.name = "Name of " + e.id;
    e.category = "my-styles";
    // Must come before `localPath` is moved from on the next line; the other way round the
    // filename would be taken from a moved-from string.
    e.filename = localPath.value_or(e.id + ".safetensors");
    e.localPath = std::move(localPath);
    e.tags = {"local"};
    return e;
}

/// A real catalogue service on a temporary folder behind a client that counts the
/// changes made through it, so a test can wait for an effect's last change.
struct RealCatalog {
    // Members are built in declaration order, and the service needs the folder's path, so the
    // folder has to stay first. It is also destroyed last, after the service has let go of it.
    TempDir folder{"quorvane-settings-catalog"};
    LoRACatalogService service{folder.path(), kit::log::Logger("quorvane.lora-catalog")};
    // Atomic because the effects raise it on their own threads while the test polls it.
    std::atomic<int> changes{0};

    // The lambdas capture `this`, so the object has to outlive the stores that use the client; the
    // tests declare it before them. Calls made on `service` directly are not counted, which lets a
    // test prepare entries and still wait for change 1 as the first one the reducer makes.
    LoRACatalogServiceClient client() {
        LoRACatalogServiceClient client = LoRACatalogServiceClient::test();
        client.getCatalog = [this] { return service.getCatalog(); };
        client.addLoRA = [this](const LoRAEntry& e) { return counted(service.addLoRA(e)); };
        client.addLoRAs = [this](const std::vector<LoRAEntry>& e) { return counted(service.addLoRAs(e)); };
        client.updateLoRA = [this](const LoRAEntry& e) { return counted(service.updateLoRA(e)); };
        client.removeLoRA = [this](const std::string& id) { return counted(service.removeLoRA(id)); };
        return client;
    }
    /// The catalogue once `count` changes have been made through the client.
    LoRACatalog after(int count) {
        // `count` is the total since construction, not since the last wait: three removals in a
        // row wait for 1, 2 and 3. A timeout is reported as a failure, yet the current catalogue
        // is still returned and the test goes on.
        EXPECT_TRUE(eventually([&] { return changes.load() >= count; })) << "changes made: " << changes.load();
        return service.getCatalog();
    }

private:
    // The service call is evaluated as the argument, before the counter goes up. A counted change
    // has therefore already been made by the service, and a call that throws is not counted.
    LoRACatalog counted(LoRACatalog catalog) {
        ++changes;
        return catalog;
    }
};

}  // namespace

// Loading and storing the general settings.

TEST(SettingsLoad, ReadsStoredValuesWithTheirFallbacks) {
    using Stored = std::map<std::string, std::variant<bool, std::int64_t, std::string>>;
    // Every case starts from values no load would give, so kept and replaced fields show.
    State dirty;
    dirty.defaultModel = ModelVariant::full;
    dirty.defaultWidth = 1;
    dirty.defaultHeight = 2;
    dirty.defaultSteps = 3;
    dirty.gpuCacheLimit = 4;
    dirty.controlNetRepo8bit = "old/repo";
    dirty.controlNetFileFull = "old.safetensors";
    // The four numbers are replaced when nothing usable is stored, while the model and the
    // control-network texts keep what the state held. With nothing stored, the width goes from 1
    // to 512 and the steps from 3 to 9, but `defaultModel` stays `full` and the repository stays
    // "old/repo".
    const auto fallbacks = [](State& s) {
        s.defaultWidth = 512;
        s.defaultHeight = 512;
        s.defaultSteps = 9;
        s.gpuCacheLimit = 2048;
    };
    // `stored` is what the user defaults hold before the load, and `change` turns the dirty state
    // into the one expected after it.
    struct Case {
        const char* name;
        Stored stored;
        std::function<void(State&)> change;
    };
    const std::vector<Case> cases{
        {"nothing stored", {}, fallbacks},
        {"width 768",
         {{"defaultWidth", std::int64_t{768}}},
         [&](State& s) {
             // The fallbacks go first and the stored value on top. In the other order the width
             // would be put back to 512.
             fallbacks(s);
             s.defaultWidth = 768;
         }},
        {"width 0", {{"defaultWidth", std::int64_t{0}}}, fallbacks},
        {"unknown model", {{"defaultModel", std::string("nobody/nothing")}}, fallbacks},
        {"base model",
         {{"defaultModel", std::string("Tongyi-MAI/Z-Image")}},
         [&](State& s) {
             // The stored text is a repository id that is mapped back to a variant. An id that
             // matches no variant, as in the case above, leaves the model the state already had.
             fallbacks(s);
             s.defaultModel = ModelVariant::baseFull;
         }},
        {"empty control-network texts",
         {{"controlNetRepo8bit", std::string("")}, {"controlNetFileFull", std::string("")}},
         fallbacks},
        {"control-network texts",
         {{"controlNetRepo8bit", std::string("me/mine")}, {"controlNetFileFull", std::string("mine.safetensors")}},
         [&](State& s) {
             fallbacks(s);
             s.controlNetRepo8bit = "me/mine";
             s.controlNetFileFull = "mine.safetensors";
         }},
        {"all numbers and switches",
         {{"defaultSteps", std::int64_t{12}},
          {"defaultHeight", std::int64_t{1152}},
          {"gpuCacheLimit", std::int64_t{4096}},
          {"autoSave", true},
          {"offlineModeEnabled", true},
          {"enablePromptEnhancement", true}},
         [&](State& s) {
             fallbacks(s);
             s.defaultSteps = 12;
             s.defaultHeight = 1152;
             s.gpuCacheLimit = 4096;
             s.autoSave = s.offlineModeEnabled = s.enablePromptEnhancement = true;
         }},
        {"the ends of every range",
         {{"defaultWidth", std::int64_t{64}},
          {"defaultHeight", std::int64_t{2048}},
          {"defaultSteps", std::int64_t{50}},
          {"gpuCacheLimit", std::int64_t{8192}}},
         [&](State& s) {
             // Read together with the cases below, this pins the limits: width takes 64 and
             // refuses 63, height takes 2048 and refuses 2049, steps take 50 and refuse 51. A
             // refused number becomes the default instead of being clamped, so 51 steps load as 9,
             // not 50.
             fallbacks(s);
             s.defaultWidth = 64;
             s.defaultHeight = 2048;
             s.defaultSteps = 50;
             s.gpuCacheLimit = 8192;
         }},
        // A settings file edited by hand: what no control could have stored gives the default.
        {"numbers out of range",
         {{"defaultWidth", std::int64_t{-512}},
          {"defaultHeight", std::int64_t{99999999}},
          {"defaultSteps", std::int64_t{100000}},
          {"gpuCacheLimit", std::int64_t{-5}}},
         fallbacks},
        {"numbers just past their range",
         {{"defaultWidth", std::int64_t{63}},
          {"defaultHeight", std::int64_t{2049}},
          {"defaultSteps", std::int64_t{51}},
          {"gpuCacheLimit", std::int64_t{511}}},
         fallbacks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so stored values and log lines from one case cannot reach
        // the next.
        Settings settings;
        settings.spy->values = c.stored;
        settings.feature.dependencies.databaseService.getImageCount = [] { return std::int64_t{7}; };
        auto store = settings.store(dirty);
        // One load sets off a chain: the settings are taken at once, then an effect asks for the
        // gallery count, whose answer comes back as a third action. The count of 7 differs from
        // the starting state, so its arrival is visible.
        store.send(F::LoadSettings{}, c.change);
        store.receive(F::LoadGalleryStats{});
        store.receive(F::GalleryStatsLoaded{7}, [](State& s) { s.galleryImageCount = 7; });
        store.finish();
        // Loading must not write anything back, not even when a stored number was refused and
        // replaced by its default.
        EXPECT_TRUE(settings.spy->log.empty());
    }
}

TEST(SettingsLoad, TakesTheUpdaterFlagAndDate) {
    Settings settings;
    // Nothing is stored under `automaticAppUpdatesEnabled` here, so a true flag in the state can
    // have come from the updater alone. The updater's own flag is what counts on load.
    settings.spy->automaticChecks = true;
    settings.spy->lastCheck = kNow - 1h;
    auto store = settings.store();
    store.send(F::LoadSettings{}, [](State& s) {
        s.automaticAppUpdatesEnabled = true;
        s.lastAppUpdateCheck = kNow - 1h;
    });
    store.receive(F::LoadGalleryStats{});
    store.receive(F::GalleryStatsLoaded{0});
}

TEST(SettingsChanges, EachChangeWritesItsKey) {
    // `write` is the one log line the action must cause. An empty `change` stands for an action
    // that leaves the state as it was.
    struct Case {
        Action action;
        std::function<void(State&)> change;
        const char* write;
    };
    // The model is stored as its repository id, the same text the load test above maps back to
    // `baseFull`, so a change and a later load have to agree on it. The empty repository is
    // written as an empty string and not turned into a removal.
    const std::vector<Case> cases{
        {F::DefaultModelChanged{ModelVariant::baseFull}, [](State& s) { s.defaultModel = ModelVariant::baseFull; },
         "setString defaultModel \"Tongyi-MAI/Z-Image\""},
        {F::DefaultWidthChanged{1024}, [](State& s) { s.defaultWidth = 1024; }, "setInteger defaultWidth 1024"},
        {F::DefaultHeightChanged{576}, [](State& s) { s.defaultHeight = 576; }, "setInteger defaultHeight 576"},
        {F::DefaultStepsChanged{30}, [](State& s) { s.defaultSteps = 30; }, "setInteger defaultSteps 30"},
        {F::GpuCacheLimitChanged{8192}, [](State& s) { s.gpuCacheLimit = 8192; }, "setInteger gpuCacheLimit 8192"},
        {F::AutoSaveChanged{true}, [](State& s) { s.autoSave = true; }, "setBool autoSave true"},
        {F::OfflineModeChanged{true}, [](State& s) { s.offlineModeEnabled = true; }, "setBool offlineModeEnabled true"},
        {F::EnablePromptEnhancementChanged{true}, [](State& s) { s.enablePromptEnhancement = true; },
         "setBool enablePromptEnhancement true"},
        {F::ControlNetRepo8bitChanged{"me/repo"}, [](State& s) { s.controlNetRepo8bit = "me/repo"; },
         "setString controlNetRepo8bit \"me/repo\""},
        {F::ControlNetFile8bitChanged{"w.safetensors"}, [](State& s) { s.controlNetFile8bit = "w.safetensors"; },
         "setString controlNetFile8bit \"w.safetensors\""},
        {F::ControlNetRepoFullChanged{""}, [](State& s) { s.controlNetRepoFull = ""; },
         "setString controlNetRepoFull \"\""},
        {F::ControlNetFileFullChanged{"f.safetensors"}, [](State& s) { s.controlNetFileFull = "f.safetensors"; },
         "setString controlNetFileFull \"f.safetensors\""},
        // The same value as the state holds is written all the same.
        {F::DefaultStepsChanged{9}, {}, "setInteger defaultSteps 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        Settings settings;
        auto store = settings.store();
        store.send(c.action, c.change);
        store.finish();
        // The whole log is compared, so a second write or a write to another key fails the case as
        // well.
        EXPECT_EQ(settings.spy->log, std::vector<std::string>{c.write});
    }
}

TEST(SettingsChanges, TheLastOfTwoQuickChangesStaysStored) {
    Settings settings;
    auto store = settings.store();
    // Both changes are sent before anything is waited for. Were the writes left to effects that
    // can overtake each other, 12 could land after 20 and the older choice would come back on the
    // next start.
    store.send(F::DefaultStepsChanged{12}, [](State& s) { s.defaultSteps = 12; });
    store.send(F::DefaultStepsChanged{20}, [](State& s) { s.defaultSteps = 20; });
    store.finish();
    EXPECT_EQ(settings.spy->get<std::int64_t>("defaultSteps"), 20);
    EXPECT_EQ(settings.spy->log,
              (std::vector<std::string>{"setInteger defaultSteps 12", "setInteger defaultSteps 20"}));
}

TEST(SettingsChanges, TabSelectionStoresNothing) {
    Settings settings;
    auto store = settings.store();
    store.send(F::TabSelected{F::SettingsTab::storage}, [](State& s) { s.selectedTab = F::SettingsTab::storage; });
    store.finish();
    EXPECT_TRUE(settings.spy->log.empty());
}

TEST(SettingsResets, ResetDefaultsRemovesTheNineKeysThenSwitchesAutomaticChecksOff) {
    Settings settings;
    // Two of these keys belong to the nine that are removed and two must survive. Only their
    // presence matters here, so all of them simply hold true.
    for (const char* key : {"hasCompletedOnboarding", "controlNetRepo8bit", "defaultModel", "autoSave"})
        settings.spy->values[key] = true;
    settings.spy->automaticChecks = true;
    State changed;
    changed.defaultModel = ModelVariant::baseQuantized8bit;
    changed.defaultWidth = changed.defaultHeight = 1024;
    changed.defaultSteps = 50;
    changed.gpuCacheLimit = 1;
    changed.autoSave = changed.offlineModeEnabled = changed.enablePromptEnhancement = true;
    changed.automaticAppUpdatesEnabled = true;
    // This field and the check date below are changed from their defaults but do not appear in the
    // expected change: a reset of the general settings leaves the control-network texts and the
    // last check date alone.
    changed.controlNetRepo8bit = "mine/repo";
    changed.lastAppUpdateCheck = kNow;
    auto store = settings.store(changed);
    store.send(F::ResetDefaults{}, [](State& s) {
        s.defaultModel = ModelVariant::quantized8bit;
        s.defaultWidth = s.defaultHeight = 512;
        s.defaultSteps = 9;
        s.gpuCacheLimit = 2048;
        s.autoSave = s.offlineModeEnabled = s.enablePromptEnhancement = s.automaticAppUpdatesEnabled = false;
    });
    store.finish();
    // The order is part of the check. All nine keys go first, and the updater is switched off as
    // the last step.
    EXPECT_EQ(settings.spy->log,
              (std::vector<std::string>{"remove defaultModel", "remove defaultWidth", "remove defaultHeight",
                                        "remove defaultSteps", "remove gpuCacheLimit", "remove autoSave",
                                        "remove offlineModeEnabled", "remove enablePromptEnhancement",
                                        "remove automaticAppUpdatesEnabled", "updater automatic false"}));
    // Removing the stored key would not have reached this flag. Without the explicit call to the
    // updater, automatic checks would go on after the reset and be loaded back into the state.
    EXPECT_FALSE(settings.spy->automaticChecks);
    EXPECT_TRUE(settings.spy->values.contains("hasCompletedOnboarding"));
    EXPECT_TRUE(settings.spy->values.contains("controlNetRepo8bit"));
}

TEST(SettingsResets, ResetControlNetDefaultsRestoresAndRemovesFour) {
    Settings settings;
    State changed;
    changed.controlNetRepo8bit = changed.controlNetFile8bit = "";
    changed.controlNetRepoFull = "a/b";
    changed.controlNetFileFull = "c";
    // A general setting that the control-network reset must not touch; it is missing from the
    // expected change on purpose.
    changed.autoSave = true;
    auto store = settings.store(changed);
    store.send(F::ResetControlNetDefaults{}, [](State& s) {
        // Takes the expected texts from a default-constructed state, so the test follows the
        // defaults instead of repeating them.
        const State fresh;
        s.controlNetRepo8bit = fresh.controlNetRepo8bit;
        s.controlNetFile8bit = fresh.controlNetFile8bit;
        s.controlNetRepoFull = fresh.controlNetRepoFull;
        s.controlNetFileFull = fresh.controlNetFileFull;
    });
    store.finish();
    EXPECT_EQ(settings.spy->log, (std::vector<std::string>{"remove controlNetRepo8bit", "remove controlNetFile8bit",
                                                           "remove controlNetRepoFull", "remove controlNetFileFull"}));
}

// Application updates.

TEST(SettingsAppUpdates, SwitchingAutomaticChecks) {
    Settings settings;
    auto store = settings.store();
    store.send(F::AutomaticAppUpdatesChanged{true}, [](State& s) { s.automaticAppUpdatesEnabled = true; });
    // The log is read right after `send`, with no wait in between, so the three calls have to be
    // made while the action is being reduced. The updater gets its flag and the key is written
    // before the updater is started.
    EXPECT_EQ(settings.spy->log,
              (std::vector<std::string>{"updater automatic true", "setBool automaticAppUpdatesEnabled true",
                                        "updater start"}));
    store.send(F::LoadAppUpdateSettings{});  // the updater's flag reads back true

    // Emptied so that the next comparison covers switching off alone.
    settings.spy->log.clear();
    store.send(F::AutomaticAppUpdatesChanged{false}, [](State& s) { s.automaticAppUpdatesEnabled = false; });
    // Switching off sets the flag and the key but does not start the updater.
    EXPECT_EQ(settings.spy->log,
              (std::vector<std::string>{"updater automatic false", "setBool automaticAppUpdatesEnabled false"}));
    store.send(F::LoadAppUpdateSettings{});
}

TEST(SettingsAppUpdates, ManualCheckIsRefusedOfflineAndDatedByTheUpdater) {
    Settings settings;
    State offline;
    offline.offlineModeEnabled = true;
    {
        auto store = settings.store(offline);
        // No state change is expected: the checking flag does not even flash up while offline.
        store.send(F::CheckForAppUpdates{});
    }
    EXPECT_EQ(settings.spy->manualChecks, 0);

    // Without an update feed the updater records no check, and no date is shown.
    auto store = settings.store();
    // The spy's updater has no date yet, so completion has nothing to show and just the progress
    // flag falls again.
    store.send(F::CheckForAppUpdates{}, [](State& s) { s.isCheckingForAppUpdates = true; });
    store.receive(F::AppUpdateCheckCompleted{}, [](State& s) { s.isCheckingForAppUpdates = false; });
    store.finish();
    EXPECT_EQ(settings.spy->manualChecks, 1);
    // A check the updater did record shows the updater's date, not the clock's.
    settings.spy->lastCheck = kNow - 5min;
    store.send(F::CheckForAppUpdates{}, [](State& s) { s.isCheckingForAppUpdates = true; });
    store.receive(F::AppUpdateCheckCompleted{}, [](State& s) {
        s.isCheckingForAppUpdates = false;
        // With `kNow` standing still, a date taken from the clock would be exactly `kNow`; five
        // minutes earlier can only be the updater's.
        s.lastAppUpdateCheck = kNow - 5min;
    });
    store.finish();
    EXPECT_EQ(settings.spy->manualChecks, 2);
}

// Gallery storage and the model cache.

TEST(SettingsStorage, GalleryCountAndClearing) {
    Settings settings;
    settings.feature.dependencies.databaseService.getImageCount = []() -> std::int64_t {
        throw std::runtime_error("Database not initialized");
    };
    // The first call fails and later ones succeed, so one store can be taken through both
    // outcomes.
    std::atomic<int> clears{0};
    settings.feature.dependencies.databaseService.clearAllImages = [&] {
        if (++clears == 1) throw std::runtime_error("disk full");
    };
    State counted;
    counted.galleryImageCount = 5;
    auto store = settings.store(counted);
    // An unreadable count reads as 0.
    store.send(F::LoadGalleryStats{});
    store.receive(F::GalleryStatsLoaded{0}, [](State& s) { s.galleryImageCount = 0; });
    // Sent by hand to put the count back to 5, otherwise the zero left by the unreadable count
    // would hide whether clearing changes anything.
    store.send(F::GalleryStatsLoaded{5}, [](State& s) { s.galleryImageCount = 5; });
    // A failed clear sends nothing; a successful one zeroes the count.
    store.send(F::ClearGallery{});
    // A failed clear gives the test no action to wait for, so the counter is the only sign that it
    // ran. Waiting here makes sure the first request is the one that failed before the second is
    // sent.
    ASSERT_TRUE(eventually([&] { return clears.load() == 1; }));
    store.send(F::ClearGallery{});
    store.receive(F::GalleryClearCompleted{}, [](State& s) { s.galleryImageCount = 0; });
}

TEST(SettingsStorage, ModelCacheList) {
    // `cached` and `controlNet` are what the service reports, and `expected` holds the labels
    // shown for them, with the control network after the model variants.
    struct Case {
        const char* name;
        std::vector<ModelVariant> cached;
        bool controlNet;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing", {}, false, {}},
        {"8-bit and a control network", {ModelVariant::quantized8bit}, true, {"Z-Image-Turbo (8-bit)", "ControlNet"}},
        {"all four",
         {ModelVariant::full, ModelVariant::quantized8bit, ModelVariant::baseFull, ModelVariant::baseQuantized8bit},
         false,
         {"Z-Image-Turbo (Full)", "Z-Image-Turbo (8-bit)", "Z-Image (Base Full)", "Z-Image (Base 8-bit)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        auto& service = settings.feature.dependencies.zImageService;
        service.getModelCachePath = [] { return std::filesystem::path("/cache/hub"); };
        // The made-up size is 1000 per cached variant, so "all four" gives 4000. The control
        // network adds a label but no size: the second case lists two names and still reports
        // 1000.
        service.getModelCacheSize = [n = std::int64_t(c.cached.size())] { return n * 1000; };
        service.getCachedModelVariants = [c] { return c.cached; };
        service.isControlNetCached = [c] { return c.controlNet; };
        auto store = settings.store();
        store.send(F::LoadModelCacheInfo{}, [](State& s) { s.isLoadingCacheInfo = true; });
        const std::int64_t size = std::int64_t(c.cached.size()) * 1000;
        store.receive(F::ModelCacheInfoLoaded{"/cache/hub", size, c.expected}, [&](State& s) {
            s.isLoadingCacheInfo = false;
            s.modelCachePath = "/cache/hub";
            s.modelCacheSize = size;
            s.cachedModels = c.expected;
        });
    }
}

TEST(SettingsStorage, AFailedDeletionShowsWhatIsLeft) {
    Settings settings;
    auto& service = settings.feature.dependencies.zImageService;
    // This text is the error's first argument and is what must reach the user unchanged. The
    // second argument, "remove_all failed", appears nowhere in the expected state.
    const std::string left =
        "Some downloaded models could not be deleted: models--Tongyi-MAI--Z-Image-Turbo (Permission denied).";
    service.deleteModelCache = [left] { throw quorvane::Error(left, "remove_all failed"); };
    service.getModelCachePath = [] { return std::filesystem::path("/cache/hub"); };
    // What the service finds after the deletion stopped halfway: 100 of the 300 are left, and one
    // of the two models.
    service.getModelCacheSize = [] { return std::int64_t{100}; };
    service.getCachedModelVariants = [] { return std::vector<ModelVariant>{ModelVariant::full}; };
    State loaded;
    loaded.modelCachePath = "/cache/hub";
    loaded.modelCacheSize = 300;
    loaded.cachedModels = {"Z-Image-Turbo (Full)", "Z-Image (Base Full)"};
    // Both models start with an update on offer, so the test can tell the one that keeps it from
    // the one that loses it.
    loaded.modelUpdateAvailable = {{ModelVariant::full, true}, {ModelVariant::baseFull, true}};
    auto store = settings.store(loaded);
    store.send(F::DeleteModelsTapped{}, [](State& s) { s.showDeleteModelConfirmation = true; });
    store.send(F::DeleteModelsConfirmed{}, [](State& s) {
        s.showDeleteModelConfirmation = false;
        s.isDeletingModels = true;
    });
    // Completion empties the size and the list even when it carries an error. The reload that
    // follows then puts back what is really on disk, so the two steps must come in this order.
    store.receive(F::DeleteModelsCompleted{left}, [&](State& s) {
        s.deleteModelsError = left;
        s.isDeletingModels = false;
        s.modelCacheSize = 0;
        s.cachedModels.clear();
    });
    store.receive(F::LoadModelCacheInfo{}, [](State& s) { s.isLoadingCacheInfo = true; });
    store.receive(F::ModelCacheInfoLoaded{"/cache/hub", 100, {"Z-Image-Turbo (Full)"}}, [](State& s) {
        s.isLoadingCacheInfo = false;
        s.modelCacheSize = 100;
        s.cachedModels = {"Z-Image-Turbo (Full)"};
        s.modelUpdateAvailable[ModelVariant::baseFull] = false;  // gone: its update is no longer offered
    });
    store.send(F::DismissDeleteModelsError{}, [](State& s) { s.deleteModelsError.reset(); });
}

TEST(SettingsStorage, ConfirmationCanBeDismissed) {
    Settings settings;
    auto store = settings.store();
    store.send(F::DeleteModelsTapped{}, [](State& s) { s.showDeleteModelConfirmation = true; });
    // Backing out lowers the flag and starts no deletion; `isDeletingModels` stays as it was.
    store.send(F::DismissDeleteModelsConfirmation{}, [](State& s) { s.showDeleteModelConfirmation = false; });
}

TEST(SettingsStorage, RevealOpensTheFolderHeldAtTheTime) {
    Settings settings;
    std::mutex mutex;
    std::vector<std::string> revealed;
    // The callback may run on an effect's thread, hence the lock. The test reads the list without
    // one, but not before `finish()` has waited for the effect.
    settings.feature.dependencies.revealFolder = [&](const std::string& path) {
        std::lock_guard lock(mutex);
        revealed.push_back(path);
    };
    State loaded;
    loaded.modelCachePath = "/cache/hub";
    auto store = settings.store(loaded);
    store.send(F::RevealModelCacheInFinder{});
    store.finish();
    EXPECT_EQ(revealed, std::vector<std::string>{"/cache/hub"});
}

// Model updates.

TEST(SettingsModelUpdates, CheckTable) {
    // Offline: nothing happens.
    {
        Settings settings;
        std::atomic<int> asked{0};
        settings.feature.dependencies.modelUpdateService.checkForUpdates = [&](const std::string&) {
            ++asked;
            return std::optional<zimage::ModelResolution::UpdateInfo>();
        };
        State offline;
        offline.offlineModeEnabled = true;
        auto store = settings.store(offline);
        store.send(F::CheckForModelUpdates{ModelVariant::full});
        store.finish();
        // Checked after `finish()`, so a request made late by an effect would have been counted
        // too.
        EXPECT_EQ(asked.load(), 0);
    }
    // No answer from the hub: no update, but the check is stamped.
    {
        Settings settings;
        auto store = settings.store();
        store.send(F::CheckForModelUpdates{ModelVariant::full}, [](State& s) { s.isCheckingForUpdates = true; });
        store.receive(F::ModelUpdateCheckCompleted{ModelVariant::full, false}, [](State& s) {
            s.isCheckingForUpdates = false;
            s.modelUpdateAvailable[ModelVariant::full] = false;
            // The stamp comes from the fixture's clock, unlike the application check above, which
            // shows the updater's own date. The entry for the model is written as false rather
            // than left out of the map.
            s.lastUpdateCheck = kNow;
        });
    }
    // An update, then its notice dismissed.
    {
        Settings settings;
        std::string askedFor;
        // Keeps the id the service was asked for, which shows that the variant was turned into its
        // repository before the call: `baseQuantized8bit` is looked up as "velko/Z-Image-8bit".
        settings.feature.dependencies.modelUpdateService.checkForUpdates = [&](const std::string& id) {
            askedFor = id;
            zimage::ModelResolution::UpdateInfo info;
            info.modelId = id;
            info.cachedRevision = "a";
            info.latestRevision = "b";
            info.hasUpdate = true;
            return std::optional(info);
        };
        auto store = settings.store();
        store.send(F::CheckForModelUpdates{ModelVariant::baseQuantized8bit},
                   [](State& s) { s.isCheckingForUpdates = true; });
        store.receive(F::ModelUpdateCheckCompleted{ModelVariant::baseQuantized8bit, true}, [](State& s) {
            s.isCheckingForUpdates = false;
            s.modelUpdateAvailable[ModelVariant::baseQuantized8bit] = true;
            s.lastUpdateCheck = kNow;
        });
        // Dismissing sets the entry to false and keeps it in the map; the date of the check is
        // left as it was.
        store.send(F::DismissUpdateNotification{ModelVariant::baseQuantized8bit},
                   [](State& s) { s.modelUpdateAvailable[ModelVariant::baseQuantized8bit] = false; });
        store.finish();
        EXPECT_EQ(askedFor, "velko/Z-Image-8bit");
    }
}

// Styles.

TEST(SettingsStyles, LoadThenWatchTheCatalogueFile) {
    Settings settings;
    std::mutex mutex;
    LoRACatalogService::OnChange watcher;
    // Keeps the callback instead of watching a real file, then returns at once. The test can play
    // an outside change later by calling it.
    settings.feature.dependencies.loraCatalogService.startWatching = [&](LoRACatalogService::OnChange onChange) {
        std::lock_guard lock(mutex);
        watcher = std::move(onChange);
    };
    const LoRACatalog bundled = LoRACatalogService::bundledCatalog();
    settings.feature.dependencies.loraCatalogService.getCatalog = [&] { return bundled; };
    // The file could not be read at first; the outside change mends it.
    std::optional<std::string> problem = "The styles file could not be read.";
    // Runs inside an effect while the test may be changing `problem`, so both sides take the
    // mutex.
    settings.feature.dependencies.loraCatalogService.catalogProblem = [&] {
        std::lock_guard lock(mutex);
        return problem;
    };
    auto store = settings.store();
    store.send(F::LoadLoRACatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    store.receive(F::LoRACatalogLoaded{bundled, problem}, [&](State& s) {
        s.isLoadingCatalog = false;
        s.loraCatalog = bundled;
        s.catalogProblem = problem;
    });
    // Watching starts after the first load has been delivered, not along with it.
    store.receive(F::StartWatchingCatalog{});
    store.finish();  // the watch's job has ended

    // Outside changes still arrive, as actions on the main thread.
    LoRACatalog changed = bundled;
    // Dropping one entry makes the new catalogue differ from the one already shown, so its arrival
    // is a visible change.
    changed.loras.pop_back();
    {
        std::lock_guard lock(mutex);
        // The callback is about to be called, so the test stops here if none was handed over.
        ASSERT_TRUE(watcher);
        // Cleared before the callback is called, because the reducer is expected to drop the shown
        // problem when the change arrives.
        problem.reset();
    }
    // Called from another thread, as a file watcher would do, and joined at once so that the
    // callback has returned before the test waits for the action.
    std::thread([&] { watcher(changed); }).join();
    store.receive(F::CatalogFileChanged{changed}, [&](State& s) {
        s.loraCatalog = changed;
        s.catalogProblem.reset();
    });
}

TEST(SettingsStyles, EditorFlagsAndSavingAddsOrUpdates) {
    Settings settings;
    std::mutex mutex;
    std::vector<std::string> calls;
    auto& catalogs = settings.feature.dependencies.loraCatalogService;
    // Both calls answer with this same catalogue. The action that follows a save is then known in
    // advance, and the test can concentrate on which call was made.
    const LoRACatalog answer = LoRACatalogService::bundledCatalog();
    catalogs.addLoRA = [&](const LoRAEntry& e) {
        std::lock_guard lock(mutex);
        calls.push_back("add " + e.id);
        return answer;
    };
    catalogs.updateLoRA = [&](const LoRAEntry& e) {
        std::lock_guard lock(mutex);
        calls.push_back("update " + e.id);
        return answer;
    };
    auto store = settings.store();
    store.send(F::AddLoRAButtonTapped{}, [](State& s) { s.showAddLoRASheet = true; });
    // Opening the editor closes the add sheet, so the two are not shown together.
    store.send(F::EditLoRA{entry("x")}, [](State& s) {
        s.showAddLoRASheet = false;
        s.editingLoRA = entry("x");
    });
    store.send(F::CancelLoRAEdit{}, [](State& s) { s.editingLoRA.reset(); });

    // No catalogue held: add.
    store.send(F::SaveLoRA{entry("x")});
    // From here on the state holds a catalogue. The next two saves get an equal one back, which is
    // why their `LoRASaved` lists no change.
    store.receive(F::LoRASaved{answer}, [&](State& s) { s.loraCatalog = answer; });
    // Held (the bundled one): an id it lists is updated, a new id added.
    store.send(F::EditLoRA{entry("children-drawing")}, [](State& s) { s.editingLoRA = entry("children-drawing"); });
    store.send(F::SaveLoRA{entry("children-drawing")}, [](State& s) { s.editingLoRA.reset(); });
    store.receive(F::LoRASaved{answer});
    store.send(F::SaveLoRA{entry("y")});
    store.receive(F::LoRASaved{answer});
    store.finish();
    EXPECT_EQ(calls, (std::vector<std::string>{"add x", "update children-drawing", "add y"}));
}

// A new style's id comes from its repository alone: another file of a repository
// already listed becomes a style of its own instead of replacing the listed one.
TEST(SettingsStyles, AddingAnotherFileOfAListedRepositoryKeepsBothStyles) {
    // Puts every entry in the same repository, so that id and filename are all that can tell two
    // of them apart.
    const auto hubEntry = [](std::string id, std::string file) {
        LoRAEntry e = entry(std::move(id));
        e.huggingFaceId = "User/Styles";
        e.filename = std::move(file);
        e.tags = {};
        return e;
    };
    struct Case {
        const char* name;
        bool adding;  // the add sheet, or the editor of the listed style
        std::vector<LoRAEntry> listed;
        LoRAEntry saved;
        std::string call;
    };
    // When adding, the filename decides if the id is already listed: the same file updates that
    // entry, and another file gets the next free number. With `user-styles` and `user-styles-2`
    // both taken, "c.safetensors" becomes `user-styles-3`. An edit keeps its id even though the
    // file changes, because it is the listed style itself that is being altered.
    const std::vector<Case> cases = {
        {"the same file again", true, {hubEntry("user-styles", "a.safetensors")},
         hubEntry("user-styles", "a.safetensors"), "update user-styles"},
        {"another file", true, {hubEntry("user-styles", "a.safetensors")}, hubEntry("user-styles", "b.safetensors"),
         "add user-styles-2"},
        {"a third file", true,
         {hubEntry("user-styles", "a.safetensors"), hubEntry("user-styles-2", "b.safetensors")},
         hubEntry("user-styles", "c.safetensors"), "add user-styles-3"},
        {"an edit changing the file", false, {hubEntry("user-styles", "a.safetensors")},
         hubEntry("user-styles", "b.safetensors"), "update user-styles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        std::mutex mutex;
        std::vector<std::string> calls;
        auto& catalogs = settings.feature.dependencies.loraCatalogService;
        LoRACatalog listed = LoRACatalogService::bundledCatalog();
        listed.loras = c.listed;
        // Makes one recording call for each verb. `verb` is captured by value because the
        // parameter is gone once `record` returns; the rest are locals of the loop body that
        // outlast the store.
        const auto record = [&](const char* verb) {
            return [&, verb](const LoRAEntry& e) {
                std::lock_guard lock(mutex);
                calls.push_back(std::string(verb) + " " + e.id);
                return listed;
            };
        };
        catalogs.addLoRA = record("add");
        catalogs.updateLoRA = record("update");
        State initial;
        initial.loraCatalog = listed;
        auto store = settings.store(initial);
        // The saved entry can be the same in both branches. Which sheet is open tells the reducer
        // whether it is a new style or a change to the listed one, so it has to be opened before
        // saving.
        if (c.adding) {
            store.send(F::AddLoRAButtonTapped{}, [](State& s) { s.showAddLoRASheet = true; });
        } else {
            store.send(F::EditLoRA{c.listed.front()}, [&](State& s) { s.editingLoRA = c.listed.front(); });
        }
        // Saving closes whichever of the two was open.
        store.send(F::SaveLoRA{c.saved}, [](State& s) {
            s.showAddLoRASheet = false;
            s.editingLoRA.reset();
        });
        store.receive(F::LoRASaved{listed});
        store.finish();
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
}

TEST(SettingsStyles, RemovingAnEntryDeletesItsFileOnlyWhenNoOtherEntryUsesIt) {
    RealCatalog catalog;
    TempDir styles("quorvane-settings-loras");
    LocalLoRAStorageService storage(styles.path(), kit::log::Logger("quorvane.lora-storage"));
    writeText(styles / "a.safetensors", "weights");
    writeText(styles / "sub/a.safetensors", "weights");
    // Added on the service itself, not through the counting client, so the first removal below is
    // change 1.
    catalog.service.addLoRA(entry("one", "a.safetensors"));
    catalog.service.addLoRA(entry("two", "a.safetensors"));  // imported twice from JSON
    catalog.service.addLoRA(entry("three", "sub/a.safetensors"));

    Settings settings;
    settings.feature.dependencies.loraCatalogService = catalog.client();
    settings.feature.dependencies.localLoRAStorage.deleteFile = [&](const std::string& name) {
        storage.deleteFile(name);
    };
    auto store = settings.store();
    // Waits until the removal has been made, then takes the resulting catalogue as the expected
    // answer. `changes` is the running total, so it rises by one with each call. The files are
    // checked right afterwards, which requires the deletion to be over before `LoRASaved` is sent.
    const auto remove = [&](const char* id, int changes) {
        store.send(F::RemoveLoRA{id});
        const LoRACatalog after = catalog.after(changes);
        store.receive(F::LoRASaved{after}, [&](State& s) { s.loraCatalog = after; });
    };

    remove("one", 1);
    // "two" still names this file, so removing "one" must leave it. Once "two" goes as well,
    // nothing uses it and it is deleted.
    EXPECT_TRUE(std::filesystem::exists(styles / "a.safetensors"));
    remove("two", 2);
    EXPECT_FALSE(std::filesystem::exists(styles / "a.safetensors"));
    remove("three", 3);  // not a bare name: the entry goes, no file is deleted
    EXPECT_TRUE(std::filesystem::exists(styles / "sub/a.safetensors"));
    EXPECT_TRUE(catalog.service.getCatalog().loras.empty());
}

TEST(SettingsStyles, AStyleChangeTheCatalogueFileDoesNotTakeIsShownAndChangesNothing) {
    RealCatalog catalog;
    TempDir styles("quorvane-settings-loras");
    LocalLoRAStorageService storage(styles.path(), kit::log::Logger("quorvane.lora-storage"));
    writeText(styles / "a.safetensors", "weights");
    catalog.service.addLoRA(entry("one", "a.safetensors"));
    // Taken while saving still works. The comparison at the end then shows that none of the failed
    // changes, the probe included, stayed behind in the service's catalogue.
    const LoRACatalog saved = catalog.service.getCatalog();
    // The file can no longer be replaced: a folder stands in its place.
    const auto file = catalog.folder / "lora-catalog.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // The rest of the message depends on the system, so the test first provokes the failure itself
    // and expects the same text from the reducer. Only the start of it is checked literally.
    std::string message;
    try {
        catalog.service.addLoRA(entry("probe"));
    } catch (const std::exception& error) {
        message = error.what();
    }
    ASSERT_TRUE(message.starts_with("Failed to save catalog: ")) << message;
    TempDir folder("quorvane-settings-import");
    const auto importFile = folder / "styles.json";
    writeText(importFile, nlohmann::json::array({entry("new1").toJSON()}).dump());

    Settings settings;
    settings.feature.dependencies.loraCatalogService = catalog.client();
    settings.feature.dependencies.localLoRAStorage.deleteFile = [&](const std::string& name) {
        storage.deleteFile(name);
    };
    settings.feature.dependencies.chooseImportFile = [importFile] { return std::optional(importFile); };
    auto store = settings.store();
    const auto shown = [&](State& s) { s.loraSaveError = message; };

    // Adding, removing and importing are tried in turn. The error is dismissed after the first
    // two, so that the next failure shows up as a change again.
    store.send(F::SaveLoRA{entry("two")});
    store.receive(F::LoRASaveFailed{message}, shown);
    store.send(F::DismissLoRASaveError{}, [](State& s) { s.loraSaveError.reset(); });

    store.send(F::RemoveLoRA{"one"});
    // The catalogue has to accept the removal before the file may go. Deleting first would leave a
    // listed style without its weights when the save fails.
    store.receive(F::LoRASaveFailed{message}, shown);
    EXPECT_TRUE(std::filesystem::exists(styles / "a.safetensors"));  // the style keeps its file
    store.send(F::DismissLoRASaveError{}, [](State& s) { s.loraSaveError.reset(); });

    store.send(F::ImportLoRAFromFile{});
    // Reading the import file succeeds; it is the later write to the catalogue that fails. The
    // message therefore ends up in `loraSaveError` and not in `importError`.
    store.receive(F::ImportLoRACompleted{F::importLoRAFile(importFile)});
    store.receive(F::LoRASaveFailed{message}, shown);
    store.finish();
    EXPECT_EQ(catalog.service.getCatalog(), saved);
}

TEST(SettingsStyles, ImportAppendsNewIdsAndReplacesKnownOnesInPlace) {
    RealCatalog catalog;
    catalog.service.addLoRA(entry("x"));
    catalog.service.addLoRA(entry("y"));
    TempDir folder("quorvane-settings-import");
    const auto file = folder / "styles.json";
    LoRAEntry x2 = entry("x");
    x2.name = "X from the file";
    // The known id stands between two new ones, so the result shows whether it keeps its old place
    // or moves to where the file lists it.
    nlohmann::json array = nlohmann::json::array({entry("new1").toJSON(), x2.toJSON(), entry("new2").toJSON()});
    writeText(file, array.dump());

    Settings settings;
    settings.feature.dependencies.loraCatalogService = catalog.client();
    settings.feature.dependencies.chooseImportFile = [file] { return std::optional(file); };
    auto store = settings.store();
    store.send(F::ImportLoRAFromFile{});
    // The expected payload is obtained by parsing the same file again with the feature's own
    // function.
    store.receive(F::ImportLoRACompleted{F::importLoRAFile(file)});
    const LoRACatalog after = catalog.after(1);  // one write for the whole list
    store.receive(F::LoRASaved{after}, [&](State& s) { s.loraCatalog = after; });
    store.finish();

    std::vector<std::string> ids;
    for (const auto& e : after.loras) ids.push_back(e.id);
    // "x" stays first and "y" is untouched, while the new ids follow in the order of the file.
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "new1", "new2"}));
    // The whole entry is replaced, not just merged by id: the name from the file wins.
    EXPECT_EQ(after.loras[0], x2);
}

TEST(SettingsStyles, FailedImportShowsItsMessageUntilDismissed) {
    TempDir folder("quorvane-settings-import");
    const auto file = folder / "empty.json";
    // A well-formed JSON list with nothing in it, so the import gets past parsing and fails for
    // want of entries.
    writeText(file, "[]");
    Settings settings;
    std::atomic<int> changes{0};
    settings.feature.dependencies.loraCatalogService.addLoRA = [&](const LoRAEntry&) {
        ++changes;
        return LoRACatalog::empty();
    };
    settings.feature.dependencies.chooseImportFile = [file] { return std::optional(file); };
    auto store = settings.store();
    store.send(F::ImportLoRAFromFile{});
    store.receive(F::ImportLoRACompleted{kit::Failure::of(F::ImportError::noEntriesFound())},
                  [](State& s) { s.importError = "No valid LoRA entries found in the file."; });
    store.send(F::DismissImportError{}, [](State& s) { s.importError.reset(); });

    // A cancelled panel sends nothing.
    settings.feature.dependencies.chooseImportFile = [] { return std::optional<std::filesystem::path>(); };
    // A second store built after the panel was swapped; the first one stays open and is finished
    // below.
    auto cancelled = settings.store();
    cancelled.send(F::ImportLoRAFromFile{});
    cancelled.finish();
    store.finish();
    // Read after both stores have finished, so a late call from either import would have been
    // counted.
    EXPECT_EQ(changes.load(), 0);
}
