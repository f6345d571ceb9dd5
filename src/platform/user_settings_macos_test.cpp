#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::platform {
namespace {

TEST(UserSettings, LivesInTheUsersApplicationSupport) {
    struct Case {
        std::optional<std::string> home;
        const char* folder; // nullptr: no usable folder
    };
    const Case cases[] = {
        {"/Users/u", "/Users/u/Library/Application Support/Product"},
        {std::nullopt, nullptr},
        {"", nullptr},
        {"Users/u", nullptr},
    };
    // XDG_CONFIG_HOME means nothing on macOS.
    test_support::ScopedEnv config_home("XDG_CONFIG_HOME", "/x/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "HOME=" << c.home.value_or("(unset)"));
        test_support::ScopedEnv home("HOME", c.home);
        const Result<std::filesystem::path> folder = user_settings_folder("Product");
        if (!c.folder) {
            ASSERT_FALSE(folder.ok());
            EXPECT_EQ(folder.error().text, "HOME is not an absolute path");
            continue;
        }
        ASSERT_TRUE(folder.ok()) << folder.error().text;
        EXPECT_EQ(folder->string(), c.folder);
    }
}

} // namespace
} // namespace ostrel::platform
