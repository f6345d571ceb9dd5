#include "agent/login_item.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>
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

// A launcher whose first `ensure` fails, and only once the test lets it end; it records every
// call, from whichever thread.
class HeldLauncher final : public platform::LoginItemLauncher {
public:
    explicit HeldLauncher(const boost::asio::any_io_executor& executor)
        : released_(executor) {}
    boost::asio::awaitable<Result<void>> ensure(const platform::LoginItem&) override {
        const bool first = record("ensure") == 1;
        co_await released_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        record("ensured");
        co_return first ? Result<void>{Error{"System Events refused"}} : Result<void>{};
    }
    boost::asio::awaitable<Result<void>> remove(std::string_view) override {
        record("remove");
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<bool>> exists(std::string_view) override {
        record("exists");
        co_return true;
    }
    void release() { released_.close(); }
    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // How many calls of this kind there have been, this one included.
    std::size_t record(const std::string& call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> released_;
};

template <class T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
}

// A first start on macOS can wait minutes for the user's answer to the Automation question: the
// health check answers meanwhile without asking the system, and a page's change waits for the
// start-up registration, so that the registration never undoes it. It ends the wait however it
// ends (here it fails).
TEST(LoginItemManager, ChangesWaitForTheStartRegistrationWhichTheCheckDoesNot) {
    TempDir dir;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&io] { io.run(); });
    auto owned = std::make_unique<HeldLauncher>(io.get_executor());
    HeldLauncher& launcher = *owned;
    LoginItemManager manager({"TorvaneEuropeOstrel", dir.path().string(), {}, false},
                             std::move(owned));
    const auto spawn = [&io](auto task) {
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    };
    const auto limit = std::chrono::seconds(10);

    auto start = spawn(manager.register_at_start(io.get_executor()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (launcher.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(launcher.calls(), std::vector<std::string>{"ensure"});

    auto checked = spawn(manager.is_registered());
    ASSERT_TRUE(ready_within(checked, limit));
    EXPECT_FALSE(*checked.get());
    auto removed = spawn(manager.unregister());
    auto added = spawn(manager.register_item());
    EXPECT_FALSE(ready_within(removed, std::chrono::milliseconds(200)));
    EXPECT_FALSE(ready_within(added, std::chrono::milliseconds(0)));
    EXPECT_EQ(launcher.calls(), std::vector<std::string>{"ensure"});

    launcher.release();
    ASSERT_TRUE(ready_within(start, limit));
    const Result<void> started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "System Events refused");
    ASSERT_TRUE(ready_within(removed, limit));
    EXPECT_TRUE(removed.get());
    ASSERT_TRUE(ready_within(added, limit));
    EXPECT_TRUE(added.get());
    std::vector<std::string> calls = launcher.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"ensure", "ensured"}));
    std::sort(calls.begin() + 2, calls.end());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"ensure", "ensured", "remove"}));

    // Once it has ended, the check asks the system.
    checked = spawn(manager.is_registered());
    ASSERT_TRUE(ready_within(checked, limit));
    EXPECT_TRUE(*checked.get());
    EXPECT_EQ(launcher.calls().back(), "exists");

    work.reset();
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace
} // namespace ostrel::agent
