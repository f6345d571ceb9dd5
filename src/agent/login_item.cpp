#include "agent/login_item.hpp"

#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/executable.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

std::string item_name_of(const fs::path& registered) {
    std::string name = registered.filename().string();
    constexpr std::string_view suffix = ".app";
    if (name.size() >= suffix.size() && name.ends_with(suffix))
        name.resize(name.size() - suffix.size());
    return name;
}

} // namespace

Result<std::shared_ptr<LoginItemManager>>
LoginItemManager::for_executable(const fs::path& executable, std::string_view product_name,
                                 std::unique_ptr<platform::LoginItemLauncher> launcher) {
    const fs::path target = platform::is_bundle_executable(executable, product_name)
                                ? executable.parent_path().parent_path().parent_path()
                                : executable;
    std::error_code error;
    const fs::path canonical = fs::canonical(target, error);
    if (error)
        return Error{"cannot resolve the application path " + target.string() + ": " +
                     os_error_text(error.value())};
    platform::LoginItem item{item_name_of(canonical), canonical.string(), {}, false};
    return std::make_shared<LoginItemManager>(std::move(item), std::move(launcher));
}

LoginItemManager::LoginItemManager(platform::LoginItem item,
                                   std::unique_ptr<platform::LoginItemLauncher> launcher)
    : item_(std::move(item))
    , launcher_(std::move(launcher)) {}

boost::asio::awaitable<Result<void>> LoginItemManager::register_item() const {
    // A login item would open a copy that is gone by the next login.
    if (platform::is_translocated(item_.path))
        co_return Error{"the application runs from a temporary copy that macOS made of it (" +
                        item_.path +
                        "), which goes away when it quits; move it to the Applications folder "
                        "with the Finder and open it from there"};
    std::error_code error;
    if (!fs::exists(item_.path, error))
        co_return Error{"app path does not exist"};
    if (!item_.path.starts_with('/'))
        co_return Error{"app path is not absolute path"};
    co_return co_await launcher_->ensure(item_);
}

// The launcher's own operations, handed on without a coroutine frame of their own: the manager
// outlives every call, so the name they refer to stays put.
boost::asio::awaitable<Result<void>> LoginItemManager::unregister() const {
    return launcher_->remove(item_.name);
}

boost::asio::awaitable<Result<bool>> LoginItemManager::is_registered() const {
    return launcher_->exists(item_.name);
}

} // namespace ostrel::agent
