/*
 * Checks that the Linux logs and settings folders follow the XDG base-directory rules. Each case
 * sets the folder's variable and HOME, asks for the folder of "Product", and compares either the
 * path or the error text. The expected paths end in "ostrel" rather than "Product", so the name
 * passed in does not shape the folder.
 */
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/user_logs.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::platform {
namespace {

// One environment and its outcome; an empty optional is the unset case, as the trace prints
// "(unset)".
struct Case {
    std::optional<std::string> variable; // the folder's base-directory variable
    std::optional<std::string> home;
    const char* folder; // nullptr: no usable folder
};

// The user's folder that `folder_of` gives, under each case's `variable` and HOME.
void expect_folders(const char* variable,
                    Result<std::filesystem::path> (*folder_of)(std::string_view),
                    std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << variable << "=" << c.variable.value_or("(unset)")
                                        << " HOME=" << c.home.value_or("(unset)"));
        // Made inside the loop body, so each case's settings last only for that case and do not
        // carry into the next.
        test_support::ScopedEnv variable_env(variable, c.variable);
        test_support::ScopedEnv home("HOME", c.home);
        const Result<std::filesystem::path> folder = folder_of("Product");
        if (!c.folder) {
            ASSERT_FALSE(folder.ok());
            EXPECT_EQ(folder.error().text,
                      "neither " + std::string(variable) + " nor HOME is an absolute path");
            continue;
        }
        ASSERT_TRUE(folder.ok()) << folder.error().text;
        EXPECT_EQ(folder->string(), c.folder);
    }
}

TEST(UserLogs, FollowsTheBaseDirectoryRules) {
    // An absolute variable wins even without HOME. An unset, empty or relative one falls back to
    // HOME plus .local/state. When neither gives an absolute path (HOME "home/u" is relative), the
    // lookup fails.
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/ostrel"},
        {std::nullopt, "/home/u", "/home/u/.local/state/ostrel"},
        {"", "/home/u", "/home/u/.local/state/ostrel"},
        {"relative/state", "/home/u", "/home/u/.local/state/ostrel"},
        {"/x/state", std::nullopt, "/x/state/ostrel"},
        {std::nullopt, std::nullopt, nullptr},
        {"relative", "home/u", nullptr},
        {"", "", nullptr},
    };
    expect_folders("XDG_STATE_HOME", user_logs_folder, cases);
}

TEST(UserSettings, FollowsTheBaseDirectoryRules) {
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/ostrel"},
        {std::nullopt, "/home/u", "/home/u/.config/ostrel"},
        {"", "/home/u", "/home/u/.config/ostrel"},
        {"relative/config", "/home/u", "/home/u/.config/ostrel"},
        {"/x/config", std::nullopt, "/x/config/ostrel"},
        {std::nullopt, std::nullopt, nullptr},
        {"relative", "home/u", nullptr},
        {"", "", nullptr},
    };
    expect_folders("XDG_CONFIG_HOME", user_settings_folder, cases);
}

} // namespace
} // namespace ostrel::platform
