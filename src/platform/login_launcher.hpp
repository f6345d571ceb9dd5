#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace ostrel::platform {

/// What the user's session starts at login.
struct LoginItem {
    std::string name;
    std::string path;
    std::vector<std::string> arguments;
    bool hidden = false;
};

/// The platform's store of login items. Operations may run helper programs; waiting holds no
/// thread.
class LoginItemLauncher {
public:
    virtual ~LoginItemLauncher() = default;
    /// Makes `item` the one login item of its name: an item of that name that already opens
    /// `item.path` is left as it is; otherwise the items of that name are replaced by `item`, so
    /// repeated calls never pile up duplicates.
    virtual boost::asio::awaitable<Result<void>> ensure(const LoginItem& item) = 0;
    /// Removes every item of `name`; with none left, also when there was none, it succeeds.
    virtual boost::asio::awaitable<Result<void>> remove(std::string_view name) = 0;
    virtual boost::asio::awaitable<Result<bool>> exists(std::string_view name) = 0;
};

/// macOS: AppleScript through "osascript" (found on PATH) and "System Events". A script that
/// meets an AppleScript error that passes on its own (-600: System Events is not running, -609:
/// the connection to it is gone, -1712: the answer timed out) runs once more after `retry_pause`.
std::unique_ptr<LoginItemLauncher>
make_apple_script_launcher(std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

/// Linux: desktop entries in `autostart_dir` (normally $XDG_CONFIG_HOME/autostart).
std::unique_ptr<LoginItemLauncher> make_xdg_autostart_launcher(std::filesystem::path autostart_dir);

/// This platform's launcher (chosen at build time). Linux: the XDG autostart folder from
/// $XDG_CONFIG_HOME (when absolute) or $HOME/.config.
Result<std::unique_ptr<LoginItemLauncher>> make_platform_launcher();

} // namespace ostrel::platform
