#pragma once

// Fixtures for the agent's own unit tests: a login-item launcher that answers from memory, and a
// server state built on it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/app_handle.hpp"
#include "agent/login_item.hpp"
#include "agent/server_state.hpp"
#include "base/log_test_support.hpp"
#include "base/test_support.hpp"
#include "platform/app_context.hpp"
#include "platform/build_facts.hpp"

namespace ostrel::test_support {

/// A launcher whose answers the test sets; it remembers the calls it got.
class FakeLauncher final : public platform::LoginItemLauncher {
public:
    struct Script {
        Result<void> ensure_result;
        Result<void> remove_result;
        Result<bool> exists_result = false;
        std::vector<std::string> calls;
    };
    explicit FakeLauncher(std::shared_ptr<Script> script)
        : script_(std::move(script)) {}
    boost::asio::awaitable<Result<void>> ensure(const platform::LoginItem& item) override {
        script_->calls.push_back("ensure " + item.name + " " + item.path);
        co_return script_->ensure_result;
    }
    boost::asio::awaitable<Result<void>> remove(std::string_view name) override {
        script_->calls.push_back("remove " + std::string(name));
        co_return script_->remove_result;
    }
    boost::asio::awaitable<Result<bool>> exists(std::string_view name) override {
        script_->calls.push_back("exists " + std::string(name));
        co_return script_->exists_result;
    }

private:
    std::shared_ptr<Script> script_;
};

/// Where `make_state` looks for the URL opener: a test that opens URLs writes a fake there, so no
/// test ever runs the system's opener.
inline std::filesystem::path fake_opener_path(const std::filesystem::path& base) {
    return base / "opener";
}

/// A server state whose login item (registered path: `base`) is a `FakeLauncher`, whose files
/// live under `base` and whose opener is `fake_opener_path(base)`.
inline agent::ServerState
make_state(const std::filesystem::path& base, std::shared_ptr<FakeLauncher::Script> script,
           platform::AppContext context = platform::compiled_app_context()) {
    auto manager = std::make_shared<agent::LoginItemManager>(
        platform::LoginItem{
            std::string(platform::build_facts::product_name), base.string(), {}, false},
        std::make_unique<FakeLauncher>(std::move(script)));
    agent::Config config;
    config.location_base_path = base.string();
    return agent::ServerState(
        agent::AppHandle(std::make_shared<const platform::AppContext>(std::move(context)),
                         std::move(manager), fake_opener_path(base).string()),
        config, agent::Locations::resolve(config, "/nonexistent/app-location"));
}

} // namespace ostrel::test_support
