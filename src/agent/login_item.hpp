#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/login_launcher.hpp"

namespace ostrel::agent {

/// The one owner of the agent's login item. Its fields are fixed at construction; every operation
/// acts on the operating system through the platform's launcher. Safe to share between threads.
class LoginItemManager {
public:
    /// Registers the application bundle when `executable` is
    /// …/<product>.app/Contents/MacOS/<product>, the executable itself otherwise; the path is made
    /// canonical and the item is named after its last component without ".app".
    static Result<std::shared_ptr<LoginItemManager>>
    for_executable(const std::filesystem::path& executable, std::string_view product_name,
                   std::unique_ptr<platform::LoginItemLauncher> launcher);

    LoginItemManager(platform::LoginItem item,
                     std::unique_ptr<platform::LoginItemLauncher> launcher);

    /// Makes the login item the one item of its name, opening this application; an item that
    /// already does is left alone. Refused for an application that macOS runs from a translocated
    /// copy. ("register" is a reserved word in C++.)
    boost::asio::awaitable<Result<void>> register_item() const;
    boost::asio::awaitable<Result<void>> unregister() const;
    boost::asio::awaitable<Result<bool>> is_registered() const;

    /// The registration at start-up, which others need not wait for: on a first start macOS may
    /// hold its scripts for minutes while it asks the user whether the agent may control System
    /// Events. Until it has ended, `is_registered` answers false without asking the system (so
    /// the health check stays quick), and `register_item` and `unregister` wait for its end first
    /// (so a page's change is never undone by it). Call once, before the manager is shared; the
    /// returned task does the registration wherever it is run, and `executor` runs the waits.
    boost::asio::awaitable<Result<void>>
    register_at_start(const boost::asio::any_io_executor& executor);

    const platform::LoginItem& item() const { return item_; }

private:
    struct StartRegistration;

    boost::asio::awaitable<Result<void>> make_item() const;
    boost::asio::awaitable<Result<void>>
    registered_at_start(std::shared_ptr<StartRegistration> start) const;
    boost::asio::awaitable<void> start_registration_ended() const;

    platform::LoginItem item_;
    std::unique_ptr<platform::LoginItemLauncher> launcher_;
    // Set once, before the manager is shared; read-only afterwards.
    std::shared_ptr<StartRegistration> start_registration_;
};

} // namespace ostrel::agent
