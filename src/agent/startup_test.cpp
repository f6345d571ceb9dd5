/*
 * Table-driven checks of the agent's path helpers: where the app lives, the per-user data folder
 * and the logs folder. Each failure case also checks the message naming the step that failed.
 */
#include "agent/startup.hpp"

#include <gtest/gtest.h>

#include "agent/config.hpp"

namespace ostrel::agent {
namespace {

TEST(Application, AppLocationFollowsTheBundleRule) {
    struct Case {
        const char* executable;
        const char* location;
    };
    // A path ending in X.app/Contents/MacOS/X yields the folder holding the bundle, kept as three
    // unresolved .. steps. Any near miss yields the executable's own folder, down to / for /X.
    // Near misses are a bundle named otherwise ("X 2.app", "Y.app") or a middle folder other than
    // MacOS.
    const Case cases[] = {
        {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app/Contents/MacOS/../../.."},
        {"/opt/tools/X", "/opt/tools"},
        // The bundle folder must be named after the executable.
        {"/Applications/X 2.app/Contents/MacOS/X", "/Applications/X 2.app/Contents/MacOS"},
        {"/Applications/Y.app/Contents/MacOS/X", "/Applications/Y.app/Contents/MacOS"},
        {"/a/X.app/Contents/Other/X", "/a/X.app/Contents/Other"},
        {"/X", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto location = app_location(c.executable);
        ASSERT_TRUE(location.ok()) << location.error().text;
        EXPECT_EQ(location->string(), c.location);
    }
}

TEST(Application, AppLocationFailuresNameTheirStep) {
    struct Case {
        const char* executable;
        const char* message;
    };
    // "/", a trailing slash and a trailing .. leave no file name to take. The raw bytes fail the
    // later step that turns the name into a string. A bare relative name passes both steps and
    // fails only at the location step.
    const Case cases[] = {
        {"/", "error while getting executable file name"},
        {"/opt/tools/", "error while getting executable file name"},
        {"/opt/tools/..", "error while getting executable file name"},
        {"/opt/\xff\xfe", "error while getting executable file name string"},
        {"X", "error while getting app location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto location = app_location(c.executable);
        ASSERT_FALSE(location.ok());
        EXPECT_EQ(location.error().text, c.message);
    }
}

TEST(Application, PerUserLocationFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        const char* location; // nullptr: no usable folder
    };
    // XDG_DATA_HOME wins when it is absolute, giving it plus /ostrel. Otherwise an absolute HOME
    // gives HOME/.local/share/ostrel. Unset, empty and relative values all count as unusable, and
    // when both are unusable the single error checked below is returned.
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/ostrel"},
        {nullptr, "/home/u", "/home/u/.local/share/ostrel"},
        {"", "/home/u", "/home/u/.local/share/ostrel"},
        {"relative/data", "/home/u", "/home/u/.local/share/ostrel"},
        {"/x/data", nullptr, "/x/data/ostrel"},
        {nullptr, nullptr, nullptr},
        {"", "", nullptr},
        {"relative", "home/u", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "XDG_DATA_HOME=" << (c.xdg_data_home ? c.xdg_data_home : "(unset)")
                     << " HOME=" << (c.home ? c.home : "(unset)"));
        const auto location = per_user_location(c.xdg_data_home, c.home);
        if (!c.location) {
            ASSERT_FALSE(location.ok());
            EXPECT_EQ(location.error().text, "neither XDG_DATA_HOME nor HOME is an absolute path");
            continue;
        }
        ASSERT_TRUE(location.ok()) << location.error().text;
        EXPECT_EQ(location->string(), c.location);
    }
}

// By default the result is the app location plus logs. location_base_path replaces that base, and
// logs_dir_location replaces the whole result, overriding the base as well.
TEST(Application, LogsFolderResolvesAgainstTheLocationBase) {
    const auto bundle = app_location("/Applications/X.app/Contents/MacOS/X");
    ASSERT_TRUE(bundle.ok());
    Config config;
    EXPECT_EQ(logs_folder(config, *bundle).string(),
              "/Applications/X.app/Contents/MacOS/../../../logs");

    config.location_base_path = "/tmp/base";
    EXPECT_EQ(logs_folder(config, *bundle).string(), "/tmp/base/logs");

    config.logs_dir_location = "/var/log/agent";
    EXPECT_EQ(logs_folder(config, *bundle).string(), "/var/log/agent");
}

} // namespace
} // namespace ostrel::agent
