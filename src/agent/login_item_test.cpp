#include "agent/login_item.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "agent/test_support.hpp"

namespace ostrel::agent {
namespace {

using test_support::FakeLauncher;
using test_support::TempDir;

std::filesystem::path make_executable(const TempDir& dir, const std::string& relative) {
    return dir.write(relative, "#!/bin/sh\n");
}

TEST(LoginItemManager, RegistersTheBundleOrTheExecutable) {
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    struct Case {
        std::string executable;
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel",
         (root / "TorvaneEuropeOstrel.app").string(), "TorvaneEuropeOstrel"},
        {"build/ostrel", (root / "build/ostrel").string(), "ostrel"},
        // A bundle named otherwise is not recognised: the executable itself is registered.
        {"Other.app/Contents/MacOS/TorvaneEuropeOstrel",
         (root / "Other.app/Contents/MacOS/TorvaneEuropeOstrel").string(), "TorvaneEuropeOstrel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto executable = make_executable(dir, c.executable);
        auto manager = LoginItemManager::for_executable(
            executable, "TorvaneEuropeOstrel",
            std::make_unique<FakeLauncher>(std::make_shared<FakeLauncher::Script>()));
        ASSERT_TRUE(manager.ok()) << manager.error().text;
        EXPECT_EQ((*manager)->item().path, c.path);
        EXPECT_EQ((*manager)->item().name, c.name);
        EXPECT_TRUE((*manager)->item().arguments.empty());
        EXPECT_FALSE((*manager)->item().hidden);
    }
}

TEST(LoginItemManager, RegisteredPathIsCanonical) {
    TempDir dir;
    make_executable(dir, "real/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto manager = LoginItemManager::for_executable(
        dir.path() / "link/./TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel",
        "TorvaneEuropeOstrel",
        std::make_unique<FakeLauncher>(std::make_shared<FakeLauncher::Script>()));
    ASSERT_TRUE(manager.ok()) << manager.error().text;
    EXPECT_EQ((*manager)->item().path,
              (std::filesystem::canonical(dir.path()) / "real/TorvaneEuropeOstrel.app").string());
}

TEST(LoginItemManager, MissingExecutableFailsConstruction) {
    TempDir dir;
    auto manager = LoginItemManager::for_executable(
        dir.path() / "gone", "TorvaneEuropeOstrel",
        std::make_unique<FakeLauncher>(std::make_shared<FakeLauncher::Script>()));
    ASSERT_FALSE(manager.ok());
    EXPECT_NE(manager.error().text.find(test_support::system_error_text(ENOENT)),
              std::string::npos);
}

TEST(LoginItemManager, RegisterChecksThePathBeforeAskingThePlatform) {
    TempDir dir;
    auto script = std::make_shared<FakeLauncher::Script>();
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {(dir.path() / "deleted-since-start").string(), "app path does not exist"},
        {"", "app path does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LoginItemManager manager({"TorvaneEuropeOstrel", c.path, {}, false},
                                 std::make_unique<FakeLauncher>(script));
        const auto registered = test_support::run_to_end(manager.register_item());
        ASSERT_FALSE(registered.ok());
        EXPECT_EQ(registered.error().text, c.error);
    }
    EXPECT_TRUE(script->calls.empty());

    // A relative path that exists from the working directory is still refused.
    LoginItemManager relative({"TorvaneEuropeOstrel", ".", {}, false},
                              std::make_unique<FakeLauncher>(script));
    const auto registered = test_support::run_to_end(relative.register_item());
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().text, "app path is not absolute path");
    EXPECT_TRUE(script->calls.empty());
}

TEST(LoginItemManager, TranslocatedAppIsNotRegistered) {
    auto script = std::make_shared<FakeLauncher::Script>();
    const std::string translocated = "/private/var/folders/zy/jmx4m_0000gn/T/AppTranslocation/"
                                     "613DF902/d/TorvaneEuropeOstrel.app";
    LoginItemManager manager({"TorvaneEuropeOstrel", translocated, {}, false},
                             std::make_unique<FakeLauncher>(script));
    const auto registered = test_support::run_to_end(manager.register_item());
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().text,
              "the application runs from a temporary copy that macOS made of it (" + translocated +
                  "), which goes away when it quits; move it to the Applications folder with the "
                  "Finder and open it from there");
    EXPECT_TRUE(script->calls.empty());
}

TEST(LoginItemManager, OperationsReachThePlatform) {
    TempDir dir;
    auto script = std::make_shared<FakeLauncher::Script>();
    script->exists_result = true;
    LoginItemManager manager({"TorvaneEuropeOstrel", dir.path().string(), {}, false},
                             std::make_unique<FakeLauncher>(script));
    EXPECT_TRUE(test_support::run_to_end(manager.register_item()).ok());
    EXPECT_TRUE(test_support::run_to_end(manager.unregister()).ok());
    EXPECT_TRUE(*test_support::run_to_end(manager.is_registered()));

    // unregister does not look at the path: it runs even when the path has gone.
    LoginItemManager gone({"TorvaneEuropeOstrel", "/nonexistent/x.app", {}, false},
                          std::make_unique<FakeLauncher>(script));
    script->remove_result = Error{"failed to execute apple script with status 1"};
    const auto removed = test_support::run_to_end(gone.unregister());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text, "failed to execute apple script with status 1");

    const std::vector<std::string> expected = {
        "ensure TorvaneEuropeOstrel " + dir.path().string(), "remove TorvaneEuropeOstrel",
        "exists TorvaneEuropeOstrel", "remove TorvaneEuropeOstrel"};
    EXPECT_EQ(script->calls, expected);
}

} // namespace
} // namespace ostrel::agent
