#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

    const platform::LoginItem& item() const { return item_; }

private:
    platform::LoginItem item_;
    std::unique_ptr<platform::LoginItemLauncher> launcher_;
};

} // namespace ostrel::agent
