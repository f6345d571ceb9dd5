#include "agent/login_item.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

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

// The start-up registration's end, which any number of tasks on any threads may wait for: a
// channel that nothing is ever sent on, closed when the registration has ended. A wait on a closed
// channel ends at once.
struct LoginItemManager::StartRegistration {
    explicit StartRegistration(const boost::asio::any_io_executor& executor)
        : ended(executor) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

boost::asio::awaitable<Result<void>>
LoginItemManager::register_at_start(const boost::asio::any_io_executor& executor) {
    // Not a coroutine itself: the waits must be in place before the caller shares the manager,
    // not when the task first runs.
    start_registration_ = std::make_shared<StartRegistration>(executor);
    return registered_at_start(start_registration_);
}

boost::asio::awaitable<Result<void>>
LoginItemManager::registered_at_start(std::shared_ptr<StartRegistration> start) const {
    // Ended, however it ends: a wait must never outlast the registration.
    struct CloseWhenDone {
        StartRegistration& start;
        ~CloseWhenDone() { start.ended.close(); }
    } close_when_done{*start};
    co_return co_await make_item();
}

boost::asio::awaitable<void> LoginItemManager::start_registration_ended() const {
    if (start_registration_ && start_registration_->ended.is_open())
        co_await start_registration_->ended.async_receive(
            boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<Result<void>> LoginItemManager::register_item() const {
    co_await start_registration_ended();
    co_return co_await make_item();
}

boost::asio::awaitable<Result<void>> LoginItemManager::make_item() const {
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

// The manager outlives every call, so the name the launcher's operations refer to stays put.
boost::asio::awaitable<Result<void>> LoginItemManager::unregister() const {
    co_await start_registration_ended();
    co_return co_await launcher_->remove(item_.name);
}

boost::asio::awaitable<Result<bool>> LoginItemManager::is_registered() const {
    if (start_registration_ && start_registration_->ended.is_open())
        co_return false;
    co_return co_await launcher_->exists(item_.name);
}

} // namespace ostrel::agent
