/*
 * Checks the settings client against a real file: what it writes, what a second client reads back,
 * and what it makes of text typed in by hand. Missing keys read as false, zero or no string, so a
 * test has to store something other than these defaults to prove that it was kept. The test value
 * of the client is held to those same defaults even after writes.
 */
#include "app/dependencies/user_defaults_client.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

TEST(UserDefaultsClient, RoundTripsThroughTheSettingsFile) {
    testing::TempDir dir;
    const auto file = dir / "Quorvane.conf";
    const UserDefaultsClient defaults = UserDefaultsClient::live(file);

    EXPECT_FALSE(defaults.boolForKey("hasCompletedOnboarding"));
    EXPECT_EQ(defaults.stringForKey("defaultModel"), std::nullopt);
    EXPECT_EQ(defaults.integerForKey("defaultSteps"), 0);
    EXPECT_EQ(defaults.doubleForKey("guidance"), 0.0);

    defaults.setBool(true, "hasCompletedOnboarding");
    defaults.setString("Tongyi-MAI/Z-Image-Turbo", "defaultModel");
    // An empty string is a stored value, unlike a missing key: it reads back as "" and not as
    // nullopt.
    defaults.setString("", "emptyText");
    // This is 2^32; cut down to 32 bits it would read back as 0, the same as a missing key.
    defaults.setInteger(4'294'967'296, "defaultSteps");
    defaults.setDouble(3.5, "guidance");

    // A second client over the same file sees every value, with its type.
    const UserDefaultsClient reopened = UserDefaultsClient::live(file);
    EXPECT_TRUE(reopened.boolForKey("hasCompletedOnboarding"));
    EXPECT_EQ(reopened.stringForKey("defaultModel"), "Tongyi-MAI/Z-Image-Turbo");
    EXPECT_EQ(reopened.stringForKey("emptyText"), "");
    EXPECT_EQ(reopened.integerForKey("defaultSteps"), 4'294'967'296);
    EXPECT_EQ(reopened.doubleForKey("guidance"), 3.5);

    // Setting nullopt clears the key. The client opened earlier has to notice, so it may not
    // answer from a copy taken at opening.
    defaults.setString(std::nullopt, "defaultModel");
    EXPECT_EQ(reopened.stringForKey("defaultModel"), std::nullopt);
    defaults.removeObject("hasCompletedOnboarding");
    EXPECT_FALSE(reopened.boolForKey("hasCompletedOnboarding"));
    defaults.setBool(false, "hasCompletedOnboarding");
    EXPECT_FALSE(reopened.boolForKey("hasCompletedOnboarding"));
}

TEST(UserDefaultsClient, AFlagEditedByHandIsOnOnlyWhenItSaysSo) {
    struct Case {
        const char* text;
        bool on;
    };
    // Any text not recognised as on counts as off, "maybe" and the empty value included. Numbers
    // go by being nonzero, so "2" is on. "@Invalid()" is how QSettings writes a variant without a
    // value.
    for (const Case c : {Case{"true", true}, Case{"True", true}, Case{"yes", true}, Case{"1", true},
                         Case{"2", true}, Case{"false", false}, Case{"0", false}, Case{"no", false},
                         Case{"off", false}, Case{"maybe", false}, Case{"", false}, Case{"@Invalid()", false}}) {
        SCOPED_TRACE(c.text);
        testing::TempDir dir;
        const auto file = dir / "Quorvane.conf";
        // QSettings keeps keys without a group under [General] in an INI file, so this is the key
        // the client looks up as "autoSave".
        testing::writeText(file, std::string("[General]\nautoSave=") + c.text + "\n");
        EXPECT_EQ(UserDefaultsClient::live(file).boolForKey("autoSave"), c.on);
    }
}

TEST(UserDefaultsClient, TestValueReadsNothingAndKeepsNothing) {
    const UserDefaultsClient defaults = UserDefaultsClient::test();
    defaults.setBool(true, "flag");
    defaults.setString("text", "name");
    defaults.setInteger(7, "count");
    defaults.setDouble(1.5, "ratio");
    // The same client is asked again, so values held merely in memory would show up too.
    EXPECT_FALSE(defaults.boolForKey("flag"));
    EXPECT_EQ(defaults.stringForKey("name"), std::nullopt);
    EXPECT_EQ(defaults.integerForKey("count"), 0);
    EXPECT_EQ(defaults.doubleForKey("ratio"), 0.0);
}

}  // namespace
}  // namespace quorvane
