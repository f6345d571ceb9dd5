#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/login_launcher.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

TEST(PlatformLauncher, ChoosesTheAutostartFolder) {
    test_support::TempDir temp;
    const std::string xdg = (temp.path() / "xdg").string();
    const std::string home = (temp.path() / "home").string();
    struct Case {
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::optional<fs::path> folder; // nothing: no launcher
    };
    const Case cases[] = {
        {xdg, home, fs::path(xdg) / "autostart"},
        {std::nullopt, home, fs::path(home) / ".config" / "autostart"},
        {"", home, fs::path(home) / ".config" / "autostart"},
        {"relative/config", home, fs::path(home) / ".config" / "autostart"},
        {xdg, std::nullopt, fs::path(xdg) / "autostart"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative/config", "", std::nullopt},
        // A relative HOME would put the entry below whatever folder the agent started in.
        {std::nullopt, "relative/home", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "XDG_CONFIG_HOME=" << c.config_home.value_or("(unset)")
                                        << " HOME=" << c.home.value_or("(unset)"));
        test_support::ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
        test_support::ScopedEnv home_env("HOME", c.home);
        Result<std::unique_ptr<LoginItemLauncher>> launcher = make_platform_launcher();
        if (!c.folder) {
            ASSERT_FALSE(launcher);
            EXPECT_EQ(launcher.error().text,
                      "cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is an "
                      "absolute path");
            continue;
        }
        ASSERT_TRUE(launcher) << launcher.error().text;
        ASSERT_TRUE(run_to_end((*launcher)->ensure({"Item", "/p", {}, false})));
        EXPECT_TRUE(fs::exists(*c.folder / "Item.desktop"));
        fs::remove_all(xdg);
        fs::remove_all(home);
    }
}

} // namespace
} // namespace ostrel::platform
