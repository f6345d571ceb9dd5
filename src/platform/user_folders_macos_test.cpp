/*
 * Checks that on macOS the logs and settings folders sit under HOME's Library and ignore the XDG
 * variables. One XDG variable holds an absolute path for the whole run, and each HOME value must
 * give the folder below it or fail.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/user_logs.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::platform {
namespace {

// The user's folder that `folder_of` gives for each HOME; `ignored` (an XDG variable) set
// meanwhile means nothing on macOS.
void expect_folders_below_home(const char* ignored,
                               Result<std::filesystem::path> (*folder_of)(std::string_view),
                               const char* below_home) {
    struct Case {
        std::optional<std::string> home;
        bool usable;
    };
    // Only an absolute HOME is usable: unset, empty and relative values all give the same error,
    // since there is no XDG fallback here.
    const Case cases[] = {
        {"/Users/u", true},
        {std::nullopt, false},
        {"", false},
        {"Users/u", false},
    };
    // Set once, outside the loop. If the folder followed it, the first case would end under
    // /x/elsewhere instead of /Users/u.
    test_support::ScopedEnv ignored_env(ignored, "/x/elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "HOME=" << c.home.value_or("(unset)"));
        test_support::ScopedEnv home("HOME", c.home);
        const Result<std::filesystem::path> folder = folder_of("Product");
        if (!c.usable) {
            ASSERT_FALSE(folder.ok());
            EXPECT_EQ(folder.error().text, "HOME is not an absolute path");
            continue;
        }
        ASSERT_TRUE(folder.ok()) << folder.error().text;
        EXPECT_EQ(folder->string(), "/Users/u/" + std::string(below_home));
    }
}

TEST(UserLogs, LivesInTheUsersLibrary) {
    expect_folders_below_home("XDG_STATE_HOME", user_logs_folder, "Library/Logs/Product");
}

TEST(UserSettings, LivesInTheUsersApplicationSupport) {
    expect_folders_below_home("XDG_CONFIG_HOME", user_settings_folder,
                              "Library/Application Support/Product");
}

} // namespace
} // namespace ostrel::platform
