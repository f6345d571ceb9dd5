/*
 * Checks how the agent works out where its files live: the app location from the executable's
 * path, a per-user folder from XDG_DATA_HOME and HOME, and the logs folder and desktop state file
 * placed against a location base. Most tests walk a table of cases, each under SCOPED_TRACE, so a
 * failing row names its input. Locations::resolve puts the pieces together from the settings. At
 * start-up, resolve_locations picks between the per-user folder and the executable's folder
 * according to keeps_files_per_user(), so the last test checks whichever branch the build takes.
 */
#include "agent/locations.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

// Only an executable at <name>.app/Contents/MacOS/<name> climbs three levels out of its bundle;
// any other path gives the executable's own folder.
TEST(Locations, AppLocationFollowsTheBundleRule) {
    struct Case {
        const char* executable;
        const char* location;
    };
    // Expected paths are compared as text, so "/Applications/X.app/Contents/MacOS/../../.." shows
    // the ".." parts are joined on and never normalized.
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

// Each failure message names the step that failed: a path with no file name ("/", a trailing slash
// or ".."), a name that cannot become a string, or a bare name with no folder above it.
TEST(Locations, AppLocationFailuresNameTheirStep) {
    struct Case {
        const char* executable;
        const char* message;
    };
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

// XDG_DATA_HOME is used as it is when it is absolute. Otherwise HOME/.local/share is used, and
// "ostrel" is appended in both cases. Empty or relative values count as unset.
TEST(Locations, PerUserLocationFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        // A null expected location marks a row where both variables are unusable, so the single
        // shared error text is checked instead.
        const char* location; // nullptr: no usable folder
    };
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
        // Raw C strings are passed, so nullptr here means the variable is unset, as getenv would
        // report it.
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

// The logs folder is tried three ways on one config. By default "logs" is joined onto the app
// location. A location base replaces the app location. An absolute logs_dir_location replaces
// both.
TEST(Locations, LogsFolderResolvesAgainstTheLocationBase) {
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

// location_base returns a configured base as it stands, even when it is empty or relative. It
// falls back to the app location only when no base is set.
TEST(Locations, LocationRules) {
    Config config;
    EXPECT_EQ(fs::path("/apps/ostrel"), location_base(config, "/apps/ostrel"));
    config.location_base_path = "";
    EXPECT_EQ(fs::path(""), location_base(config, "/apps/ostrel"));
    config.location_base_path = "rel/base";
    EXPECT_EQ(fs::path("rel/base"), location_base(config, "/apps/ostrel"));
}

// Joining follows std::filesystem rules. A trailing slash on the base adds no second separator. An
// empty base leaves the location relative. An absolute location discards the base entirely.
TEST(Locations, DesktopStatePathJoinsTheLocationOntoTheBase) {
    struct Case {
        std::optional<std::string> base;
        std::string location;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "desktop.json", "/apps/desktop.json"},
        {"/tmp/base", "desktop.json", "/tmp/base/desktop.json"},
        {"/tmp/base/", "desktop.json", "/tmp/base/desktop.json"},
        {"", "desktop.json", "desktop.json"},
        {"rel", "state/desktop.json", "rel/state/desktop.json"},
        {"/tmp/base", "/etc/desktop.json", "/etc/desktop.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Config config;
        config.location_base_path = c.base;
        config.desktop_state_file_location = c.location;
        EXPECT_EQ(desktop_state_path(config, "/apps").string(), c.expected);
    }
}

// app_location stays "/apps" in every row. A base only moves the logs folder and the state file,
// and only when their settings are relative.
TEST(Locations, AreResolvedTogetherFromTheSettings) {
    struct Case {
        std::optional<std::string> base;
        std::string logs;
        std::string desktop_state;
        Locations expected;
    };
    const Case cases[] = {
        {std::nullopt, "logs", "desktop.json", {"/apps", "/apps/logs", "/apps/desktop.json"}},
        {"/tmp/base",
         "logs",
         "state/d.json",
         {"/apps", "/tmp/base/logs", "/tmp/base/state/d.json"}},
        {"rel", "/var/log/x", "d.json", {"/apps", "/var/log/x", "rel/d.json"}},
        {"", "logs", "/etc/d.json", {"/apps", "logs", "/etc/d.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.value_or("(unset)") + " " + c.logs + " " + c.desktop_state);
        Config config;
        config.location_base_path = c.base;
        config.logs_dir_location = c.logs;
        config.desktop_state_file_location = c.desktop_state;
        const Locations locations = Locations::resolve(config, "/apps");
        EXPECT_EQ(locations.app_location, c.expected.app_location);
        EXPECT_EQ(locations.logs_folder, c.expected.logs_folder);
        EXPECT_EQ(locations.desktop_state_file, c.expected.desktop_state_file);
    }
}

// Without a location base, the build's choice decides the result. With one, the per-user folder is
// not needed at all.
TEST(Locations, AtStartUpFollowTheBuildsChoiceAndNameTheFailingStep) {
    Config config;
    // The app location's own failures come through as they are.
    const auto nameless = resolve_locations(config, "/opt/tools/..", "/x/data", "/home/u");
    ASSERT_FALSE(nameless.ok());
    EXPECT_EQ(nameless.error().text, "error while getting executable file name");

    const auto found = resolve_locations(config, "/opt/tools/X", "/x/data", "/home/u");
    ASSERT_TRUE(found.ok()) << found.error().text;
    // A relative XDG_DATA_HOME with HOME unset leaves no per-user folder. That row fails only when
    // the build keeps its files per user.
    const auto unusable = resolve_locations(config, "/opt/tools/X", "relative", nullptr);
    if (keeps_files_per_user()) {
        EXPECT_EQ(found->app_location, "/x/data/ostrel");
        EXPECT_EQ(found->logs_folder, "/x/data/ostrel/logs");
        ASSERT_FALSE(unusable.ok());
        EXPECT_EQ(unusable.error().text, "error while getting app location: neither XDG_DATA_HOME "
                                         "nor HOME is an absolute path");
    } else {
        EXPECT_EQ(found->app_location, "/opt/tools");
        EXPECT_EQ(found->logs_folder, "/opt/tools/logs");
        EXPECT_TRUE(unusable.ok());
    }

    // A location base in the settings takes the per-user folder's place.
    config.location_base_path = "/srv/agent";
    // The same unusable environment now succeeds, because a configured base keeps the executable's
    // folder as the app location.
    const auto based = resolve_locations(config, "/opt/tools/X", "relative", nullptr);
    ASSERT_TRUE(based.ok()) << based.error().text;
    EXPECT_EQ(based->app_location, "/opt/tools");
    EXPECT_EQ(based->desktop_state_file, "/srv/agent/desktop.json");
}

} // namespace
} // namespace ostrel::agent
