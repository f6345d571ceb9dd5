/*
 * Adds the agent's login item through the application handle's login item manager, logging any
 * failure at debug level and reporting only whether the registration succeeded.
 */
#include "agent/endpoints/enable_autostart.hpp"

#include "agent/server_state.hpp"
#include "base/log.hpp"

namespace ostrel::agent::endpoints {

boost::asio::awaitable<CommandResult> enable_autostart(const ServerState& state) {
    const Result<void> registered = co_await state.app_handle.login_item_manager().register_item();
    if (!registered)
        log::debug(log::app_target, "error while enabling autostart: {}",
                   log::escaped(registered.error().text));
    co_return CommandResult{registered.ok()};
}

} // namespace ostrel::agent::endpoints
