#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::platform {
namespace {

TEST(UserSettings, FollowsTheBaseDirectoryRules) {
    struct Case {
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        const char* folder; // nullptr: no usable folder
    };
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
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "XDG_CONFIG_HOME=" << c.config_home.value_or("(unset)")
                                        << " HOME=" << c.home.value_or("(unset)"));
        test_support::ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
        test_support::ScopedEnv home("HOME", c.home);
        const Result<std::filesystem::path> folder = user_settings_folder("Product");
        if (!c.folder) {
            ASSERT_FALSE(folder.ok());
            EXPECT_EQ(folder.error().text, "neither XDG_CONFIG_HOME nor HOME is an absolute path");
            continue;
        }
        ASSERT_TRUE(folder.ok()) << folder.error().text;
        EXPECT_EQ(folder->string(), c.folder);
    }
}

} // namespace
} // namespace ostrel::platform
